// The local notification intake: POST /notify on 127.0.0.1 for other local
// programs, each accepted request queued under the kind `external`. Every
// reply is plain text. Only loopback Host headers are answered, requests
// with an Origin (which every browser sends on a cross-site POST, and local
// programs do not) are refused, and bodies are limited to 64 KiB, so no web
// page can raise toasts under Timora's name. Log lines carry "tm_notify".
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tm_models/json.hpp"
#include "tm_notify/channel.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/notification.hpp"

namespace tm_notify {

inline constexpr std::size_t kIntakeQueueLimit = 10;
inline constexpr std::uint64_t kIntakeBodyLimit = 64 * 1024;

// The body: an object with "title" and "message" (texts) and optionally
// "sender" or its other name "watcher" (text or null; both given is a
// duplicate), unknown members ignored; or an array [title, message, sender]
// with all three. Only white space may follow. Pure.
std::expected<NotificationRequest, tm_models::JsonError> read_notification_request(std::string_view text);

class Notifier;

// The intake thread's body: serves "127.0.0.1:{port}" into the notifier's
// queue until `stop` delivers or disconnects ("Failed to start HTTP server:
// {}" and return when the port cannot be had). Requests are handled one at
// a time.
void http_intake(Notifier& notifier, Receiver<StopSignal> stop, std::uint16_t port);

}  // namespace tm_notify
