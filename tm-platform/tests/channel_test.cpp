/*
 * Exercises channels for order, capacity and disconnection at either end, and wait_either, whose
 * result is the index, 0 or 1, of a ready receiver.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tm_platform/channel.hpp"

namespace tm_platform {
namespace {

TEST(Channel, UnboundedKeepsOrderAndLength) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  EXPECT_EQ(tx.len(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  // The queue is empty but tx still exists, so the result is Timeout and not Disconnected.
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).error(), RecvError::Timeout);
}

TEST(Channel, CapacityOneDropsTheSecondOffer) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1).has_value());
  // The refused 2 is not stored: the receives below find 1 and then nothing.
  EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, DisconnectionSeenFromBothEnds) {
  auto [tx, rx] = make_channel<int>();
  {
    // Destroying this copy does not disconnect the channel, as tx remains; that takes the end of
    // the moved-to sender below.
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(7).has_value());
  }
  { auto gone = std::move(tx); }
  // Items sent before the last sender went are still delivered.
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5)).error(), RecvError::Disconnected);

  auto [tx2, rx2] = make_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_send(1).error(), SendError::Disconnected);
  EXPECT_STREQ(send_error_text(SendError::Disconnected), "sending on a closed channel");
}

TEST(Channel, WaitEitherWakesForTheReadyOne) {
  auto [qa, ra] = make_channel<int>();
  auto [qb, rb] = make_channel<int>(1);
  // The thread gets its own sender q, while qb stays alive, so channel b is not disconnected when
  // the thread ends. The sleep gives wait_either time to block first.
  std::thread t([&, q = qb] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)q.try_send(1);
  });
  EXPECT_EQ(wait_either(ra, rb), 1);
  t.join();
  EXPECT_EQ(rb.try_recv().value(), 1);

  // A disconnected receiver counts as ready.
  { auto gone = std::move(qb); }
  EXPECT_EQ(wait_either(ra, rb), 1);
  EXPECT_EQ(rb.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, BothReadyEitherMayWin) {
  auto [qa, ra] = make_channel<int>();
  auto [qb, rb] = make_channel<int>();
  ASSERT_TRUE(qa.try_send(1).has_value());
  ASSERT_TRUE(qb.try_send(2).has_value());
  int wins[2] = {0, 0};
  // Nothing is received in the loop, so both channels stay ready for all 200 rounds; a fixed
  // preference would leave one count at 0.
  for (int i = 0; i < 200; ++i) ++wins[wait_either(ra, rb)];
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

}  // namespace
}  // namespace tm_platform
