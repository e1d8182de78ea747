/*
 * Admits requests against a byte count kept under one mutex and queues those that do not fit.
 * Destroying a grant returns its bytes, which admits waiters from the head of the queue. Grants
 * made without a bound or after closing are empty and return nothing.
 */
#include "body_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tm_http::detail {

BodyBudget::Grant::Grant(Grant&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}

BodyBudget::Grant& BodyBudget::Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    // Takes the old share out; it is given back when this block ends, after the new one is in
    // place.
    Grant dropped(std::move(*this));
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

BodyBudget::Grant::~Grant() {
  if (budget_ && bytes_) budget_->give_back(bytes_);
}

std::shared_ptr<BodyBudget> BodyBudget::make(std::uint64_t bytes) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(bytes));
}

std::optional<BodyBudget::Grant> BodyBudget::take_or_wait(std::uint64_t bytes, Waiter waiter) {
  if (total_ == 0 || bytes == 0) return Grant();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Grant();
    // With 100 in total and 60 held, 50 waits, and a later 30 queues behind it although it would
    // fit.
    if (!queue_.empty() || !fits(bytes)) {
      queue_.push_back({bytes, std::move(waiter)});
      return std::nullopt;
    }
    held_ += bytes;
  }
  return Grant(shared_from_this(), bytes);
}

std::uint64_t BodyBudget::share_for_unknown_length(std::uint64_t limit) const {
  return total_ == 0 ? limit : std::min(limit, total_);
}

void BodyBudget::give_back(std::uint64_t bytes) {
  std::vector<Waiting> turn;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    if (closed_) return;
    // In arrival order: a large body at the head is not passed by smaller
    // ones behind it, so it cannot starve.
    while (!queue_.empty() && fits(queue_.front().bytes)) {
      held_ += queue_.front().bytes;
      turn.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  // Run after unlocking: a waiter that drops its grant re-enters give_back(), which locks mu_.
  for (auto& w : turn) w.waiter(Grant(shared_from_this(), w.bytes));
}

void BodyBudget::close() {
  // Outlives the lock, so waiters are destroyed with mu_ free.
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

}  // namespace tm_http::detail
