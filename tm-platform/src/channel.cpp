/*
 * Turns a send error into fixed text for messages.
 */
#include "tm_platform/channel.hpp"

namespace tm_platform {

const char* send_error_text(SendError e) {
  return e == SendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

}  // namespace tm_platform
