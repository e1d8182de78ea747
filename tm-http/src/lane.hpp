// A lane: one io context and the thread that runs it. A connection lives on
// one lane from its accept to its close: its reads, writes and (short)
// handlers run there, so nothing it does hands work to another thread, and
// a lane's thread only sleeps when none of its connections has anything to
// do. (One context shared by all threads woke a sleeping thread for nearly
// every step of a request: with many threads and few connections most of a
// request's time went on those wake-ups.) Later answers come back to the
// lane through its inbox.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "later_state.hpp"

namespace tm_http::detail {

struct Lane;

// An answer for a connection parked on a later reply.
using LaterAnswer = std::pair<void*, std::shared_ptr<LaterState>>;

// Where later answers for a lane's parked connections arrive, from the
// threads that give them. A later reply holds it weakly, and only it: a late
// answer then never owns (or is the last to let go of) the lane or the
// transport, whose destruction stays on their own thread; once the
// transport closes the inbox, answers are dropped on arrival.
struct LaneInbox {
  // Queues the answer and wakes the lane unless a wake-up is pending
  // already (a busy writer does not pay the lane's wake-up for each answer).
  // Any thread.
  void hand_over(void* waiter, std::shared_ptr<LaterState> answered);
  // On the lane: the answers so far.
  std::vector<LaterAnswer> take();
  // Lets no answer in any more and gives back those that wait (to be let go
  // by the caller, on the transport's thread).
  std::vector<LaterAnswer> close();

  std::mutex mu;
  Lane* lane = nullptr;              // under mu; null once closed
  std::vector<LaterAnswer> answers;  // under mu
  bool posted = false;               // under mu
};

struct Lane {
  // `resume` goes on with a parked waiter once its answer is there; run on
  // the lane.
  using Resume = void (*)(void* waiter, std::shared_ptr<LaterState> answered);
  explicit Lane(Resume resume) : resume_(resume) { inbox->lane = this; }

  // Runs the context as run() does, but after a handler that did something
  // keeps looking for more without sleeping for a short while: an answer
  // from the writer, or the next request on a kept connection, then finds
  // the thread awake. Returns once the context is stopped or out of work.
  void serve();

  boost::asio::io_context ioc{1};
  const std::shared_ptr<LaneInbox> inbox = std::make_shared<LaneInbox>();

 private:
  friend struct LaneInbox;
  // On the lane: resumes the waiters whose answers came.
  void take_answers();
  const Resume resume_;
};

// `n` lanes (at least one).
std::vector<std::unique_ptr<Lane>> make_lanes(unsigned n, Lane::Resume resume);

}  // namespace tm_http::detail
