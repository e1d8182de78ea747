#include "tm_notify/intake.hpp"

#include <thread>

#include <fmt/format.h>

#include "tm_http/http_server.hpp"
#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_platform/ascii.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/http_reason.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/tcp.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_notify {
namespace {

using tm_models::JsonError;
using tm_models::JsonReader;

constexpr std::string_view kTarget = "tm_notify";
constexpr std::string_view kBodyKind = "notify";

// The outer level carries a parse error, the inner one the value: a JSON null gives an empty
// optional, the same as a sender that was never given.
std::expected<std::optional<std::string>, JsonError> read_sender(JsonReader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::nullopt;
  auto s = tm_models::read_string_field(r);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

tm_http::Response text(int status, std::string body) {
  return tm_http::Response::sized(status, "text/plain; charset=UTF-8", std::move(body));
}

// The Host header names this machine by a loopback literal or "localhost".
bool loopback_host(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view h = *host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    // Brackets enclose an IPv6 literal, so "[::1]:8080" gives "::1". Without brackets the cut at
    // the last colon below would break such an address, and it would be refused.
    h = h.substr(1, close - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  if (tm_platform::ascii_iequals(h, "localhost")) return true;
  auto ip = tm_platform::IpAddress::parse(h);
  return ip && ip->is_loopback();
}

std::string sender_name(const std::optional<std::string>& s) { return s ? escape_controls(*s) : "unknown"; }

// A refusal the other lines do not report: logged with its status and
// reason, who sent it and why, outside text escaped.
tm_http::Response refuse(const tm_http::Request& req, int status, std::string reason, std::string_view why) {
  TM_WARN(kTarget, "Refused HTTP notification request from {}: {} {} ({})",
          req.peer().empty() ? std::string("unknown") : req.peer(), status, reason, why);
  return text(status, std::move(reason));
}

tm_http::Response not_found(const tm_http::Request& req) {
  return refuse(req, 404, "Not Found",
                fmt::format("no route for {} {}", escape_controls(req.method()), escape_controls(req.target())));
}

tm_http::Response too_large(const tm_http::Request& req) {
  return refuse(req, 413, "Payload Too Large", fmt::format("body over {} bytes", kIntakeBodyLimit));
}

// Keeps the status the framework chose, unlike not_found and too_large, which have fixed ones.
tm_http::Response head_refused(const tm_http::Request& req, int status) {
  std::string why = req.refusal().empty() ? std::string("refused before routing") : escape_controls(req.refusal());
  return refuse(req, status, std::string(tm_platform::http_reason_phrase(status)), why);
}

// The checks run from cheap to costly, and the first that fails decides the answer. Nothing is
// queued unless all of them pass.
tm_http::Response handle(Notifier& n, tm_http::Request& req) {
  std::string_view path = req.target();
  // Without a '?' find gives npos and substr keeps the whole target, so "/notify" and
  // "/notify?x=1" both match.
  path = path.substr(0, path.find('?'));
  if (req.method() != "POST" || path != "/notify") return not_found(req);
  // A browser puts the name from the page's URL in Host, so a foreign name that resolves to this
  // machine is still refused here.
  if (auto host = req.header("Host"); !loopback_host(host)) {
    return refuse(req, 403, "Forbidden", host ? "Host " + escape_controls(*host) : std::string("no Host header"));
  }
  // Browsers add Origin to the POST requests of web pages. Its presence alone is enough to refuse,
  // whatever its value, even a local one.
  if (auto origin = req.header("Origin")) return refuse(req, 403, "Forbidden", "Origin " + escape_controls(*origin));

  auto body = req.body(kBodyKind);
  if (!body) {
    if (body.error().too_large) return too_large(req);
    TM_WARN(kTarget, "Failed to read request body: {}", body.error().description);
    return text(400, "Failed to read body");
  }
  if (!tm_platform::is_valid_utf8(*body)) {
    TM_WARN(kTarget, "Failed to read request body: stream did not contain valid UTF-8");
    return text(400, "Failed to read body");
  }
  auto request = read_notification_request(*body);
  if (!request) {
    TM_WARN(kTarget, "Invalid JSON in request body: {}", request.error().to_string());
    return text(400, "Invalid JSON");
  }
  // Taken now because the request is moved into the queue below, while the log lines after that
  // still need the sender; the title is copied for the same reason.
  std::string shown_sender = sender_name(request->sender);
  auto queue = n.queue();
  if (!queue) {
    TM_ERROR(kTarget, "Failed to queue HTTP notification: channel disconnected (sender: {})", shown_sender);
    return text(503, "Service Unavailable");
  }
  // This bounds only what the intake adds: send_notification puts the program's own items on the
  // same queue without looking at its length.
  if (std::size_t len = queue->len(); len >= kIntakeQueueLimit) {
    TM_WARN(kTarget, "Failed to queue HTTP notification: queue full (len: {}, sender: {})", len, shown_sender);
    return text(429, "Too Many Requests (Buffer Full)");
  }
  std::string title = request->title;
  if (!queue->try_send(QueuedNotification{std::move(*request), NotificationKind::External})) {
    TM_ERROR(kTarget, "Failed to queue HTTP notification: channel disconnected (sender: {})", shown_sender);
    return text(503, "Service Unavailable");
  }
  TM_INFO(kTarget, "Successfully queued HTTP notification request from \"{}\": {}", shown_sender,
          escape_controls(title));
  return text(200, "OK");
}

}  // namespace

// Accepts an object or an array in field order: {"title":"A","message":"B"} and ["A","B",null]
// give the same request. Unknown members of an object are skipped. In an array all three elements
// are required, in an object the sender may be missing.
std::expected<NotificationRequest, JsonError> read_notification_request(std::string_view text) {
  JsonReader r(text);
  auto shape = r.begin("struct NotificationRequest");
  if (!shape) return std::unexpected(shape.error());
  // A lambda, so that each early error return inside it still passes through r.finish together
  // with the shape.
  auto body = [&]() -> std::expected<NotificationRequest, JsonError> {
    NotificationRequest n;
    bool first = true;
    if (*shape == JsonReader::Shape::Seq) {
      constexpr std::string_view kExpected = "struct NotificationRequest with 3 elements";
      for (int i = 0; i < 3; ++i) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        // The index equals the number of elements read so far: ["A"] stops at i = 1 and is
        // reported as length 1.
        if (!*more) return std::unexpected(tm_models::invalid_length(static_cast<std::size_t>(i), kExpected));
        if (i < 2) {
          auto s = tm_models::read_string_field(r);
          if (!s) return std::unexpected(s.error());
          (i == 0 ? n.title : n.message) = std::move(*s);
        } else {
          auto s = read_sender(r);
          if (!s) return std::unexpected(s.error());
          n.sender = std::move(*s);
        }
      }
      return n;
    }
    bool seen_title = false, seen_message = false, seen_sender = false;
    while (true) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      // The outer level of key is a parse error; an empty inner one marks the end of the object.
      if (!*key) break;
      const std::string& k = **key;
      if (k == "title" || k == "message") {
        bool& seen = k == "title" ? seen_title : seen_message;
        // Checked before the value is read, so a repeated member is an error and never silently
        // replaces the first.
        if (seen) return std::unexpected(r.at_key(tm_models::duplicate_field(k)));
        seen = true;
        auto s = tm_models::read_string_field(r);
        if (!s) return std::unexpected(s.error());
        (k == "title" ? n.title : n.message) = std::move(*s);
      } else if (k == "sender" || k == "watcher") {
        // Two names of one member: both given is the member twice.
        if (seen_sender) return std::unexpected(r.at_key(tm_models::duplicate_field("sender")));
        seen_sender = true;
        auto s = read_sender(r);
        if (!s) return std::unexpected(s.error());
        n.sender = std::move(*s);
      } else if (auto skipped = r.skip_value(); !skipped) {
        return std::unexpected(skipped.error());
      }
    }
    if (!seen_title) return std::unexpected(tm_models::missing_field("title"));
    if (!seen_message) return std::unexpected(tm_models::missing_field("message"));
    return n;
  };
  auto n = r.finish(*shape, body());
  if (!n) return n;
  // One complete value is not enough: anything left in the text after it makes the whole request
  // invalid.
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return n;
}

// Blocks until stop is signalled or disconnected. If mounting or igniting fails it logs and
// returns early, before the serving thread exists, so there is nothing to join.
void http_intake(Notifier& n, Receiver<StopSignal> stop, std::uint16_t port) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  TM_INFO(kTarget, "Starting HTTP server thread on {}", address);
  tm_http::ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = port;
  settings.workers = 1;  // one request at a time, in arrival order
  settings.stop_on_signals = false;  // the service owns the signals
  // The limit is tied to the route by kBodyKind: the same name must be used here, in the route's
  // reading() and in handle's req.body().
  settings.limits.set(kBodyKind, kIntakeBodyLimit);
  // The framework's own lines under the notifier's target; its warning for
  // an unknown route gives way to the refusal line below.
  settings.log_target = std::string(kTarget);
  settings.log_level = tm_platform::log::Level::Error;
  tm_http::HttpServer server(settings);
  // The handler holds n by reference, so the Notifier must outlive the server; the join at the end
  // keeps handlers from running after this function returns. Refusals count as success too, since
  // handle has already built their response.
  auto mounted = server.mount("/", {tm_http::Route("POST", "/notify", [&n](tm_http::Request& req) {
                                      return tm_http::Outcome::success(handle(n, req));
                                    }).reading(std::string(kBodyKind))});
  // Every other method and path, and a body over the limit, in plain text.
  for (int status : {404, 405, 413}) {
    // A wrong method (405) is answered as 404, because not_found sets its own status.
    server.register_catcher("/", status, [](int s, tm_http::Request& req) {
      return s == 413 ? too_large(req) : not_found(req);
    });
  }
  // What the framework refuses before routing (a head it cannot read, a
  // second Host, framing other than chunked): answered and logged alike.
  for (int status : {400, 431, 501}) {
    server.register_catcher("/", status, [](int s, tm_http::Request& req) { return head_refused(req, s); });
  }
  if (!mounted) {
    TM_ERROR(kTarget, "Failed to start HTTP server: {}", mounted.error());
    return;
  }
  if (auto ignited = server.ignite(); !ignited) {
    TM_ERROR(kTarget, "Failed to start HTTP server: {}", ignited.error());
    return;
  }
  // The server runs on its own thread so that this one is free to wait for the stop.
  std::thread serving([&] {
    tm_platform::set_thread_name("tm-notify-http");
    server.run();
  });
  while (true) {
    // The timeout has no meaning of its own; when it passes, the loop just waits again.
    auto got = stop.recv_timeout(std::chrono::hours(24));
    if (got || got.error() == RecvError::Disconnected) break;
  }
  TM_INFO(kTarget, "Shutdown signal received, stopping HTTP server thread");
  TM_INFO(kTarget, "HTTP server thread stopped");
  // Has to precede the join, which waits for run() to return. The server is a local that the
  // thread uses by reference, so the join must also come before it goes out of scope.
  server.stop();
  serving.join();
}

}  // namespace tm_notify
