// The memory that request bodies in flight may hold together. A request
// takes its share before its body is read and gives it back once its reply
// is out; one that does not fit waits, in arrival order, without a thread.
// Internal to the framework.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tm_http::detail {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // A share of the budget; gives it back when destroyed (on any thread).
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& o) noexcept;
    Grant& operator=(Grant&& o) noexcept;
    ~Grant();

   private:
    friend class BodyBudget;
    Grant(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };
  // Called once with the grant when a waiting request's turn comes, on the
  // thread that gave back the share that made room.
  using Waiter = std::move_only_function<void(Grant)>;

  // `bytes`: the whole budget; 0: no bound (every request is granted at once).
  static std::shared_ptr<BodyBudget> make(std::uint64_t bytes);

  // The share of `bytes` now when it fits (nothing else waits, and the
  // shares held leave room, or none is held at all: a body larger than the
  // whole budget is read alone); otherwise nullopt, and `waiter` is queued.
  // Thread-safe.
  std::optional<Grant> take_or_wait(std::uint64_t bytes, Waiter waiter);
  // The share a body of unknown length takes whose limit is `limit`: all
  // of the budget at most. Thread-safe.
  std::uint64_t share_for_unknown_length(std::uint64_t limit) const;
  // Drops every waiter (on the caller's thread) and grants whatever comes
  // after at once: for a transport that has stopped serving. Thread-safe.
  void close();

 private:
  explicit BodyBudget(std::uint64_t bytes) : total_(bytes) {}
  void give_back(std::uint64_t bytes);
  bool fits(std::uint64_t bytes) const { return held_ == 0 || held_ + bytes <= total_; }

  struct Waiting {
    std::uint64_t bytes;
    Waiter waiter;
  };
  const std::uint64_t total_;
  std::mutex mu_;
  std::uint64_t held_ = 0;      // under mu_
  std::deque<Waiting> queue_;   // under mu_
  bool closed_ = false;         // under mu_
};

}  // namespace tm_http::detail
