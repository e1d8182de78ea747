// The unbounded request channel between Datastore handles and their worker:
// a mutex, a condition variable and a deque. Each request carries its own
// one-shot reply slot. Internal to the datastore.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tm_datastore/command.hpp"
#include "tm_datastore/error.hpp"

namespace tm_datastore {

// Polls `ready` for up to a millisecond before the caller blocks: a worker
// answers most requests within microseconds and a commit within about a
// millisecond, while sleeping on the condition variable costs two context
// switches and, on a busy machine, a long wait for a CPU.
template <class Ready>
bool spin_until(Ready ready) {
  for (int i = 0; i < 256; ++i) {
    if (ready()) return true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  // The other side may share this CPU (the scheduler likes to place a woken
  // thread next to its waker): yield to it while polling.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1000);
  do {
    std::this_thread::yield();
    if (ready()) return true;
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Response>> value;
  bool dropped = false;  // the worker let go without answering
  std::atomic<bool> done{false};

  // Blocks until answered or dropped; then `value` is final.
  void wait() {
    if (spin_until([&] { return done.load(std::memory_order_acquire); })) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value() || dropped; });
  }
};

// Sends at most one answer; dropping it unanswered wakes the caller with
// "dropped".
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() { finish(std::nullopt); }
  void send(Result<Response> answer) { finish(std::move(answer)); }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  void finish(std::optional<Result<Response>> answer) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      if (answer)
        slot_->value = std::move(answer);
      else
        slot_->dropped = true;
      slot_->done.store(true, std::memory_order_release);
    }
    slot_->cv.notify_one();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot> slot_;
};

struct Request {
  Command command;
  ReplySender reply;
};

class RequestChannel {
 public:
  // False (and the request is dropped) once the receiver has gone.
  bool send(Request&& r) {
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(r));
      pending_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_one();
    return true;
  }
  // The next request; nullopt once every sender is gone and the queue is empty.
  std::optional<Request> receive() {
    spin_until([&] { return pending_.load(std::memory_order_acquire) > 0; });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
    if (queue_.empty()) return std::nullopt;
    Request r = std::move(queue_.front());
    queue_.pop_front();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return r;
  }
  void close_senders() {
    {
      std::lock_guard lock(mu_);
      senders_gone_ = true;
    }
    cv_.notify_all();
  }
  // Refuses later sends and drops (unanswered) what still waits.
  void close_receiver() {
    std::deque<Request> pending;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      pending.swap(queue_);
      pending_.store(0);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  std::atomic<std::size_t> pending_{0};  // queue_.size(), readable without the lock
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

// Shared by every copy of a handle; the last copy closes the sending side.
class SenderToken {
 public:
  explicit SenderToken(std::shared_ptr<RequestChannel> ch) : channel(std::move(ch)) {}
  ~SenderToken() { channel->close_senders(); }
  std::shared_ptr<RequestChannel> channel;
};

}  // namespace tm_datastore
