/*
 * Maps a channel send error to fixed text; a value other than Full reads as closed.
 */
#include "tm_notify/channel.hpp"

namespace tm_notify {

const char* send_error_text(SendError e) {
  return e == SendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

}  // namespace tm_notify
