// The unbounded request channel between Datastore handles and their worker:
// a mutex, a condition variable and a deque. Each request carries its own
// one-shot reply slot. Internal to the datastore.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tm_datastore/command.hpp"
#include "tm_datastore/error.hpp"

namespace tm_datastore {

struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Response>> value;
  bool dropped = false;  // the worker let go without answering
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
    }
    cv_.notify_one();
    return true;
  }
  // The next request; nullopt once every sender is gone and the queue is empty.
  std::optional<Request> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
    if (queue_.empty()) return std::nullopt;
    Request r = std::move(queue_.front());
    queue_.pop_front();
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
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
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
