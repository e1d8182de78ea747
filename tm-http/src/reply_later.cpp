/*
 * Hands an answer from a Reply to the side that waits for it. A Reply gives up its state when it
 * completes, so a second call and the destructor then do nothing; finish() stores the answer or
 * its maker, and take() turns that into an Outcome.
 */
#include "tm_http/reply_later.hpp"

#include <exception>

#include "later_state.hpp"
#include "tm_platform/log.hpp"

namespace tm_http {

namespace detail {

void LaterState::finish(std::optional<Outcome> outcome, std::move_only_function<Outcome()> make) {
  if (claimed.exchange(true, std::memory_order_acq_rel)) return;
  outcome_ = std::move(outcome);
  make_ = std::move(make);
  // Publishes the two fields written above. If the waiting side had not parked yet, its park() now
  // fails and it takes the answer itself.
  if (phase.exchange(kDone, std::memory_order_acq_rel) != kParked) return;
  // Parked: nothing else reads these any more.
  wake(anchor, waiter, shared_from_this());
}

Outcome LaterState::take() {
  if (outcome_) return std::move(*outcome_);
  try {
    if (make_) return make_();
  } catch (const std::exception& e) {
    TM_ERROR(*log_target, "A later reply failed: {}", e.what());
  } catch (...) {
    TM_ERROR(*log_target, "A later reply failed");
  }
  return Outcome::error(500);
}

}  // namespace detail

Reply::Reply(std::shared_ptr<detail::LaterState> state) : state_(std::move(state)) {}
Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    // The local's destructor answers the old reply with error 500 if it was still open.
    Reply dropped(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (!state_) return;
  TM_ERROR(*state_->log_target, "A handler let its reply go unanswered");
  std::exchange(state_, nullptr)->finish(Outcome::error(500), {});
}

void Reply::complete(Outcome outcome) {
  if (state_) std::exchange(state_, nullptr)->finish(std::move(outcome), {});
}

void Reply::complete_with(std::move_only_function<Outcome()> make) {
  if (state_) std::exchange(state_, nullptr)->finish(std::nullopt, std::move(make));
}

}  // namespace tm_http
