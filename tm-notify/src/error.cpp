/*
 * Keeps an error's causes as a flat list, outermost first: wrapping puts the inner message at its
 * front, and report prints them in that order.
 */
#include "tm_notify/error.hpp"

namespace tm_notify {

Error Error::wrap(std::string message, const Error& inner) {
  Error e{std::move(message), {inner.message}};
  e.causes.insert(e.causes.end(), inner.causes.begin(), inner.causes.end());
  return e;
}

std::string Error::report() const {
  std::string out = "Error: " + message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (const auto& c : causes) out += "\n    " + c;
  }
  return out;
}

}  // namespace tm_notify
