// The reply to a request whose handler answers after it has returned: the
// handler hands this on (to the datastore's completion, say) and whoever
// holds it completes it from any thread, so no request worker waits.
#pragma once

#include <functional>
#include <memory>

namespace tm_http {

class Outcome;
class Request;
namespace detail {
struct LaterState;
class RequestSteps;
}

// Move-only. The reply goes through the same steps as a handler's return
// value (a forward tries the next route; catchers and response hooks run on
// a request worker), and replies on a kept connection keep request order.
class Reply {
 public:
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Dropped without an answer: the request fails with 500 (logged).
  ~Reply();

  // Answers with `outcome`. Thread-safe; once (later calls do nothing).
  void complete(Outcome outcome);
  // Answers with what `make` returns, run on a request worker rather than
  // on the calling thread (a throw fails the request with 500). Same rules.
  void complete_with(std::move_only_function<Outcome()> make);

 private:
  // Made by the framework only, around the state it parks on.
  friend class detail::RequestSteps;
  explicit Reply(std::shared_ptr<detail::LaterState> state);
  std::shared_ptr<detail::LaterState> state_;
};

// A handler that answers through its Reply, now or later.
using LaterHandler = std::function<void(Request&, Reply)>;

}  // namespace tm_http
