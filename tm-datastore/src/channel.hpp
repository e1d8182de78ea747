// The unbounded request channel between Datastore handles and their worker.
// A request lives in its caller's frame until it is answered or dropped (the
// caller blocks for that long), so sending allocates nothing: the channel
// links the caller's request into a FIFO list and the worker writes the
// answer into the request's own reply slot. A caller that does not wait
// hands over a request of its own with a handler for the answer instead.
// Internal to the datastore.
// Not tm_platform's channel (which moves each item into a queue of its own
// and always sleeps to wait): the heartbeat path would pay an allocation
// and a wake-up per request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tm_datastore/command.hpp"
#include "tm_datastore/error.hpp"
#include "tm_platform/current_cpu.hpp"
#include "tm_platform/spin_wait.hpp"

namespace tm_datastore {

// How long a waiting side polls before it sleeps (the platform's spin-wait
// policy): the worker serves a heartbeat in about 8 µs and a caller sends
// its next request within a few, so polling saves both wake-ups on every
// request of a busy caller. A side whose peer last ran on its own CPU does
// not poll at all (the peer cannot make progress until this side gives the
// CPU up): it yields to the peer a few times, then sleeps.
inline constexpr std::chrono::microseconds kReplySpin = tm_platform::kSpinBudget;
inline constexpr std::chrono::microseconds kRequestSpin = tm_platform::kSpinBudget;

// Whether polling can pay off: false when both sides were last seen on the
// same CPU (an unknown CPU never counts as the same).
inline bool peer_elsewhere(int mine, int peer) { return mine < 0 || mine != peer; }

// How often a side yields to a peer on its own CPU before it sleeps.
inline constexpr int kYieldsToPeer = 4;

// Waits briefly for `ready` without sleeping (true when it holds): polls
// for up to `budget` when the peer runs `elsewhere`; when it shares this
// one, hands the CPU to it a few times instead, which is cheaper than a
// sleep and a wake-up.
template <class Ready>
bool await_briefly(bool elsewhere, std::chrono::nanoseconds budget, Ready ready) {
  if (elsewhere) return tm_platform::spin_until(ready, budget);
  for (int i = 0; i < kYieldsToPeer; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

// One answer for one waiting caller. finish() runs exactly once; after the
// caller has seen it, the slot may be destroyed at once, so finish() touches
// the slot after publishing only when the caller sleeps (and then the caller
// cannot leave before finish() has released the mutex).
class ReplySlot {
 public:
  // Stores the answer (nullopt: dropped unanswered) and wakes the caller.
  void finish(std::optional<Result<Response>> answer) {
    value_ = std::move(answer);
    if (state_.exchange(kDone, std::memory_order_acq_rel) != kSleeping) return;
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Blocks until finish() ran, waiting briefly first (see await_briefly);
  // the answer, or nullopt when dropped.
  std::optional<Result<Response>> take(bool elsewhere) {
    if (!await_briefly(elsewhere, kReplySpin, [&] { return state_.load(std::memory_order_acquire) == kDone; })) {
      std::unique_lock lock(mu_);
      std::uint32_t expected = kWaiting;
      if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire))
        cv_.wait(lock, [&] { return woken_; });
    }
    return std::move(value_);
  }

 private:
  enum : std::uint32_t { kWaiting, kSleeping, kDone };
  std::atomic<std::uint32_t> state_{kWaiting};
  std::optional<Result<Response>> value_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // under mu_
};

// Called with the answer to a request nobody waits for (nullopt: dropped
// unanswered), on the thread that answers it.
using AnswerHandler = std::move_only_function<void(std::optional<Result<Response>>)>;

// One request: in its caller's frame while the caller waits, or on the heap
// with `on_answer` set when nobody waits; the answer then goes to
// `on_answer` and the request is deleted.
struct Request {
  explicit Request(Command c) : command(std::move(c)) {}
  Request(Command c, AnswerHandler h) : command(std::move(c)), on_answer(std::move(h)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Command command;
  ReplySlot reply;
  AnswerHandler on_answer;
  Request* next = nullptr;  // the channel's list link
};

// Sends at most one answer to a received request; dropping it unanswered
// wakes the caller with "dropped".
class ReplySender {
 public:
  explicit ReplySender(Request* request) : request_(request) {}
  ReplySender(ReplySender&& o) noexcept : request_(o.request_) { o.request_ = nullptr; }
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (request_) finish(std::exchange(request_, nullptr), std::nullopt);
  }
  void send(Result<Response> answer) {
    if (!request_) return;
    finish(std::exchange(request_, nullptr), std::move(answer));
  }

 private:
  static void finish(Request* r, std::optional<Result<Response>> answer) {
    if (!r->on_answer) return r->reply.finish(std::move(answer));
    std::unique_ptr<Request> owned(r);
    // The handler belongs to the caller; a throw must not end the worker.
    try {
      owned->on_answer(std::move(answer));
    } catch (...) {
    }
  }
  Request* request_;
};

class RequestChannel {
 public:
  // `receivers` workers take requests from this channel, each the next one
  // in sending order; the channel refuses sends once every one has left.
  explicit RequestChannel(unsigned receivers = 1) : receivers_(receivers) {}

  // Queues the request; false (and nothing queued) once the receiver has gone.
  // `queued`, when given, runs once the request is queued (or refused) and
  // before a sleeping worker is woken, so that a lock of the caller's own is
  // not held across that wake-up.
  bool send(Request& r, const std::function<void()>& queued = {}) {
    bool wake = false;
    bool sent = false;
    {
      std::lock_guard lock(mu_);
      if (!receiver_gone_) {
        r.next = nullptr;
        if (tail_)
          tail_->next = &r;
        else
          head_.store(&r, std::memory_order_relaxed);
        tail_ = &r;
        wake = receivers_sleeping_ > 0;
        sent = true;
      }
    }
    // `r` may be answered (and gone) from here on.
    if (queued) queued();
    if (wake) cv_.notify_one();
    if (sent) note_cpu(sender_cpu_);
    return sent;
  }
  // Waits for the answer to a sent request: nullopt when it was dropped.
  std::optional<Result<Response>> wait_reply(Request& r) {
    return r.reply.take(peer_elsewhere(tm_platform::current_cpu(), receiver_cpu_.load(std::memory_order_relaxed)));
  }
  // The next request, in sending order; nullptr once every sender is gone
  // and nothing waits. With `within`, waits at most that long and gives
  // nullptr with `*timed_out` set when nothing came.
  Request* receive(std::optional<std::chrono::nanoseconds> within = std::nullopt, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    int cpu = note_cpu(receiver_cpu_);
    await_briefly(peer_elsewhere(cpu, sender_cpu_.load(std::memory_order_relaxed)), kRequestSpin,
                  [&] { return head_.load(std::memory_order_relaxed) != nullptr; });
    std::unique_lock lock(mu_);
    const auto until = within ? std::chrono::steady_clock::now() + *within : std::chrono::steady_clock::time_point{};
    while (!head_.load(std::memory_order_relaxed) && !senders_gone_) {
      ++receivers_sleeping_;
      bool expired = false;
      if (within)
        expired = cv_.wait_until(lock, until) == std::cv_status::timeout;
      else
        cv_.wait(lock);
      --receivers_sleeping_;
      if (expired && !head_.load(std::memory_order_relaxed) && !senders_gone_) {
        if (timed_out) *timed_out = true;
        return nullptr;
      }
    }
    Request* r = head_.load(std::memory_order_relaxed);
    if (!r) return nullptr;
    head_.store(r->next, std::memory_order_relaxed);
    if (!r->next) tail_ = nullptr;
    lock.unlock();
    note_cpu(receiver_cpu_);
    return r;
  }
  void close_senders() {
    {
      std::lock_guard lock(mu_);
      senders_gone_ = true;
    }
    cv_.notify_all();
  }
  // One receiver leaves. When it was the last, refuses later sends and drops
  // (unanswered) what still waits.
  void close_receiver() {
    Request* r = nullptr;
    {
      std::lock_guard lock(mu_);
      if (receivers_ > 1) {
        --receivers_;
        return;
      }
      receivers_ = 0;
      receiver_gone_ = true;
      r = head_.exchange(nullptr, std::memory_order_relaxed);
      tail_ = nullptr;
    }
    while (r) {
      // Read before the drop: the caller may free its request at once.
      Request* next = r->next;
      { ReplySender dropped(r); }
      r = next;
    }
  }

 private:
  // Records where the calling side runs, writing only on a change so that
  // the peer's polls of it stay cache hits. Returns the CPU.
  static int note_cpu(std::atomic<int>& where) {
    int cpu = tm_platform::current_cpu();
    if (where.load(std::memory_order_relaxed) != cpu) where.store(cpu, std::memory_order_relaxed);
    return cpu;
  }

  // What every send and receive touches shares one cache line.
  alignas(64) std::mutex mu_;
  std::atomic<Request*> head_{nullptr};  // changed under mu_; polled without it
  Request* tail_ = nullptr;
  int receivers_sleeping_ = 0;  // workers waiting on cv_
  unsigned receivers_;          // workers that have not left
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  alignas(64) std::condition_variable cv_;
  // Where the last sender and a worker were last seen running.
  std::atomic<int> sender_cpu_{-1};
  std::atomic<int> receiver_cpu_{-1};
};

// Shared by every copy of a handle; owns the workers. The last copy closes
// the sending side and joins them: each ends once the channel is empty,
// after its last commit. A worker holds no handle, so the last copy is never
// dropped on a worker's own thread.
class SenderToken {
 public:
  SenderToken(std::shared_ptr<RequestChannel> ch, std::vector<std::thread> threads)
      : channel(std::move(ch)), workers(static_cast<unsigned>(threads.size())), threads_(std::move(threads)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() {
    channel->close_senders();
    for (auto& t : threads_) t.join();
  }
  std::shared_ptr<RequestChannel> channel;
  unsigned workers;  // how many workers receive from the channel

 private:
  std::vector<std::thread> threads_;
};

}  // namespace tm_datastore
