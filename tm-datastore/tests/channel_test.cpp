// The request channel on its own: order, answers reaching their callers
// whether they poll or sleep, and the close rules.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../src/channel.hpp"

namespace tm_datastore {
namespace {

using namespace std::chrono_literals;

// Longer than either polling bound, so the waiting side is asleep.
constexpr auto kPastThePoll = 5ms;

Command key_command(int i) { return Command::GetKeyValue{std::to_string(i)}; }

const std::string& key_of(const Request& r) { return std::get<Command::GetKeyValue>(r.command.value).key; }

std::string answer_text(const std::optional<Result<Response>>& a) {
  if (!a) return "dropped";
  if (!*a) return "error";
  return std::get<Response::KeyValue>((*a)->value).value;
}

// Serves `count` requests, answering each with its own key; `delay` before
// each answer.
std::thread echo_worker(RequestChannel& ch, int count, std::chrono::microseconds delay) {
  return std::thread([&ch, count, delay] {
    for (int i = 0; i < count; ++i) {
      Request* r = ch.receive();
      if (!r) return;
      if (delay.count()) std::this_thread::sleep_for(delay);
      ReplySender(r).send(Response::KeyValue{key_of(*r)});
    }
  });
}

TEST(RequestChannel, AnswersReachTheirCallerWhetherItPollsOrSleeps) {
  struct Case {
    const char* name;
    std::chrono::microseconds delay;
  } cases[] = {{"answer within the poll", 0us}, {"answer after the caller slept", 5000us}};
  for (const auto& c : cases) {
    RequestChannel ch;
    std::thread worker = echo_worker(ch, 3, c.delay);
    for (int i = 0; i < 3; ++i) {
      Request r(key_command(i));
      ASSERT_TRUE(ch.send(r));
      EXPECT_EQ(answer_text(ch.wait_reply(r)), std::to_string(i)) << c.name;
    }
    worker.join();
  }
}

// Pins the calling thread to the first CPU it may use; false when it cannot.
bool pin_to_first_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(c, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  return false;
}

// Both sides on one CPU take the path that yields to the peer instead of
// polling; answers still reach their callers in order.
TEST(RequestChannel, BothSidesOnOneCpuStillPassEveryAnswer) {
  RequestChannel ch;
  std::atomic<int> pinned{0};
  std::thread worker([&] {
    if (pin_to_first_cpu()) ++pinned;
    for (int i = 0; i < 300; ++i) {
      Request* r = ch.receive();
      ASSERT_NE(r, nullptr);
      ReplySender(r).send(Response::KeyValue{key_of(*r)});
    }
  });
  std::atomic<int> wrong{0};
  std::thread caller([&] {
    if (pin_to_first_cpu()) ++pinned;
    for (int i = 0; i < 300; ++i) {
      Request r(key_command(i));
      if (!ch.send(r) || answer_text(ch.wait_reply(r)) != std::to_string(i)) ++wrong;
    }
  });
  caller.join();
  worker.join();
  EXPECT_EQ(pinned.load(), 2);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RequestChannel, ASleepingWorkerWakesForALateRequest) {
  RequestChannel ch;
  std::thread worker = echo_worker(ch, 2, 0us);
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(kPastThePoll);
    Request r(key_command(i));
    ASSERT_TRUE(ch.send(r));
    EXPECT_EQ(answer_text(ch.wait_reply(r)), std::to_string(i));
  }
  worker.join();
}

// Many callers with delays around the polling bounds: every caller gets
// its own answer and none waits forever (a lost wake-up hangs this test).
TEST(RequestChannel, ConcurrentCallersAroundThePollingBoundsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 4, kEach = 200;
  RequestChannel ch;
  std::thread worker([&] {
    for (int i = 0; i < kThreads * kEach; ++i) {
      Request* r = ch.receive();
      ASSERT_NE(r, nullptr);
      if (i % 7 == 0) std::this_thread::sleep_for(kReplySpin + 10us);
      ReplySender(r).send(Response::KeyValue{key_of(*r)});
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 5 == 0) std::this_thread::sleep_for(kRequestSpin + 10us);
        int id = t * kEach + i;
        Request r(key_command(id));
        if (!ch.send(r) || answer_text(ch.wait_reply(r)) != std::to_string(id)) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RequestChannel, RequestsComeOutInSendingOrderAndEndAfterTheSendersClose) {
  RequestChannel ch;
  std::vector<std::unique_ptr<Request>> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(std::make_unique<Request>(key_command(i)));
    ASSERT_TRUE(ch.send(*sent.back()));
  }
  ch.close_senders();
  // What was queued before the close is still served, in order.
  for (int i = 0; i < 5; ++i) {
    Request* r = ch.receive();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(key_of(*r), std::to_string(i));
    ReplySender(r).send(Response::Empty{});
  }
  EXPECT_EQ(ch.receive(), nullptr);
}

TEST(RequestChannel, ClosingTheSendersWakesASleepingWorker) {
  RequestChannel ch;
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    EXPECT_EQ(ch.receive(), nullptr);
    ended = true;
  });
  std::this_thread::sleep_for(kPastThePoll);
  EXPECT_FALSE(ended.load());
  ch.close_senders();
  worker.join();
  EXPECT_TRUE(ended.load());
}

TEST(RequestChannel, ClosingTheReceiverDropsWaitingCallersAndRefusesLaterSends) {
  RequestChannel ch;
  std::vector<std::string> seen(3);
  std::vector<std::thread> callers;
  std::atomic<int> queued{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      Request r(key_command(i));
      if (!ch.send(r)) {
        seen[i] = "refused";
        return;
      }
      ++queued;
      seen[i] = answer_text(ch.wait_reply(r));
    });
  }
  while (queued.load() < 3) std::this_thread::sleep_for(1ms);
  // Let the callers fall asleep, so the drop must wake them.
  std::this_thread::sleep_for(kPastThePoll);
  ch.close_receiver();
  for (auto& c : callers) c.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"dropped", "dropped", "dropped"}));
  Request late(key_command(9));
  EXPECT_FALSE(ch.send(late));
}

TEST(RequestChannel, TwoReceiversServeAtOnceAndTheChannelClosesWhenBothHaveLeft) {
  RequestChannel ch(2);
  // The first receiver holds its request until the second has answered one:
  // with a single receiver this would never end.
  std::atomic<bool> second_answered{false};
  std::thread a([&] {
    Request* r = ch.receive();
    ASSERT_NE(r, nullptr);
    while (!second_answered.load()) std::this_thread::sleep_for(1ms);
    ReplySender(r).send(Response::KeyValue{"a:" + key_of(*r)});
    ch.close_receiver();
  });
  std::thread b([&] {
    Request* r = ch.receive();
    ASSERT_NE(r, nullptr);
    ReplySender(r).send(Response::KeyValue{"b:" + key_of(*r)});
    second_answered = true;
    ch.close_receiver();
  });
  std::string first, second;
  std::thread caller([&] {
    Request r(key_command(1));
    ASSERT_TRUE(ch.send(r));
    first = answer_text(ch.wait_reply(r));
  });
  Request r2(key_command(2));
  // Sent after the first, so the first receiver to wake takes request 1.
  std::this_thread::sleep_for(kPastThePoll);
  ASSERT_TRUE(ch.send(r2));
  second = answer_text(ch.wait_reply(r2));
  caller.join();
  a.join();
  b.join();
  EXPECT_NE(first.substr(0, 2), second.substr(0, 2));  // one request on each receiver
  EXPECT_EQ(first.substr(2), "1");
  EXPECT_EQ(second.substr(2), "2");
  Request late(key_command(9));
  EXPECT_FALSE(ch.send(late));  // both have left
}

TEST(RequestChannel, OneOfTwoReceiversLeavingKeepsTheChannelOpen) {
  RequestChannel ch(2);
  ch.close_receiver();
  std::thread worker = echo_worker(ch, 1, 0us);
  Request r(key_command(5));
  ASSERT_TRUE(ch.send(r));
  EXPECT_EQ(answer_text(ch.wait_reply(r)), "5");
  worker.join();
  ch.close_receiver();
  Request late(key_command(6));
  EXPECT_FALSE(ch.send(late));
}

TEST(RequestChannel, AReceivedRequestLetGoUnansweredIsDropped) {
  RequestChannel ch;
  std::thread worker([&] {
    Request* r = ch.receive();
    ASSERT_NE(r, nullptr);
    ReplySender let_go(r);
  });
  Request r(key_command(1));
  ASSERT_TRUE(ch.send(r));
  EXPECT_EQ(answer_text(ch.wait_reply(r)), "dropped");
  worker.join();
}

// A request nobody waits for gets its answer through its handler, and so
// does one dropped unanswered, whether the worker lets it go or the channel
// closes with it still queued; each handler runs once.
TEST(RequestChannel, RequestsNobodyWaitsForReachTheirHandlerAnsweredOrDropped) {
  RequestChannel ch;
  std::vector<std::string> seen(3, "none");
  auto handler = [&seen](int i) {
    return [&seen, i](std::optional<Result<Response>> a) {
      seen[i] = seen[i] == "none" ? answer_text(a) : "twice";
    };
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.send(*new Request(key_command(i), handler(i))));
  std::thread worker([&] {
    ReplySender(ch.receive()).send(Response::KeyValue{"0"});
    ReplySender let_go(ch.receive());
  });
  worker.join();
  ch.close_receiver();  // the third is still queued
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "dropped", "dropped"}));
}

}  // namespace
}  // namespace tm_datastore
