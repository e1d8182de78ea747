/*
 * Builds the client's error from a message, an HTTP error or a lock error, storing both texts at
 * once and keeping a typed cause beside them.
 */
#include "tm_client/error.hpp"

#include "tm_models/json.hpp"

namespace tm_client {

Error Error::message(std::string text, std::optional<std::string> debug) {
  Error e;
  // Quoted before the move below empties `text`.
  e.debug_ = debug ? std::move(*debug) : tm_models::debug_quoted(text);
  e.text_ = std::move(text);
  return e;
}

Error Error::from(HttpError h) {
  Error e;
  e.text_ = h.to_string();
  e.debug_ = h.debug_string();
  e.http_ = std::move(h);
  return e;
}

Error Error::from(SingleInstanceError l) {
  Error e;
  e.text_ = l.to_string();
  e.debug_ = l.debug_string();
  e.lock_ = l;
  return e;
}

}  // namespace tm_client
