// The owned error of the client's constructors and of the wait for the
// server: a display text, a debug text and, when it wraps one, the typed
// error it came from.
#pragma once

#include <optional>
#include <string>

#include "tm_client/http_error.hpp"
#include "tm_client/single_instance.hpp"

namespace tm_client {

class Error {
 public:
  // A plain message; its debug text is the message in quotes unless given.
  static Error message(std::string text, std::optional<std::string> debug = {});
  static Error from(HttpError e);
  static Error from(SingleInstanceError e);

  std::string to_string() const { return text_; }
  std::string debug_string() const { return debug_; }
  // The wrapped error, when there is one.
  const HttpError* http() const { return http_ ? &*http_ : nullptr; }
  const SingleInstanceError* lock() const { return lock_ ? &*lock_ : nullptr; }

 private:
  Error() = default;
  std::string text_;
  std::string debug_;
  std::optional<HttpError> http_;
  std::optional<SingleInstanceError> lock_;
};

}  // namespace tm_client
