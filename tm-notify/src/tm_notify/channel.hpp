// The service's channels between its threads: the platform's
// (tm_platform/channel.hpp), under the names the service uses.
#pragma once

#include "tm_platform/channel.hpp"

namespace tm_notify {

using tm_platform::make_channel;
using tm_platform::Receiver;
using tm_platform::RecvError;
using tm_platform::send_error_text;
using tm_platform::SendError;
using tm_platform::Sender;
using tm_platform::wait_either;

}  // namespace tm_notify
