// The notifier's error: an English message and the messages of the errors it
// wraps, outermost first.
#pragma once

#include <string>
#include <vector>

namespace tm_notify {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  // `message`, wrapping `inner` (its message and causes) as the cause.
  static Error wrap(std::string message, const Error& inner);

  // The report for standard error: "Error: <message>", then a
  // "Caused by:" section with one indented line per cause. No final LF.
  std::string report() const;
};

}  // namespace tm_notify
