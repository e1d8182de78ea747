// Desktop notifications through the freedesktop notification interface on
// the session bus (library target tm-platform-toast, which brings GLib).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tm_platform {

// Shows one notification: Notify(app_name, 0, "", summary, body, [],
// {"suppress-sound": true}, display_ms), each call bounded by its own 5 s
// time-out. The body is markup-escaped when the daemon lists "body-markup"
// (asked once per connection). Connects to the session bus on first use and
// again after a failed connection. The error is the bus's own text; when no
// session bus could be reached, followed by its address and what to do.
// Thread-safe: calls may run from several threads at once.
std::expected<void, std::string> show_desktop_toast(std::string_view app_name, std::string_view summary,
                                                    std::string_view body, int display_ms);

}  // namespace tm_platform
