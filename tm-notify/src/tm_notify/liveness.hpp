// Liveness heartbeats: while the service runs, about every 5 s a heartbeat
// (pulse time 10 s) into the bucket "tm-notify_{host}" of type
// "app.tm-notify.status", carrying the delivery counters, so the bucket
// shows when the notifier ran and what it delivered. Log lines carry the
// target "tm_notify::telemetry".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tm_models/json.hpp"
#include "tm_notify/channel.hpp"
#include "tm_notify/stop_wait.hpp"
#include "tm_notify/telemetry.hpp"

namespace tm_client::blocking {
class TmClient;
}

namespace tm_notify::telemetry {

inline constexpr std::string_view kLivenessBucketType = "app.tm-notify.status";
inline constexpr double kLivenessPulsetime = 10.0;

// "tm-notify_{host}". Pure.
std::string liveness_bucket_id(std::string_view host);

// {"counts":{kind:{"dismissed":null,"forwarded":n,"shown":n},...},
// "enabled":true,"output_only":…,"schema_version":1,"session_started":…}.
// Pure.
tm_models::Json heartbeat_data(const Snapshot& snapshot, bool output_only);

inline constexpr tm_models::Span kLivenessInterval = tm_models::Span::seconds(5);
// While heartbeats keep failing, one line per this span.
inline constexpr tm_models::Span kFailureLogInterval = tm_models::Span::seconds(60);

// How failed heartbeats are logged, so that a server that is down does not
// fill the log: the first failure of a run of them warns "Failed to send
// liveness heartbeat: {}" with the error and its cause; later ones are
// counted and warned once per kFailureLogInterval with the count and the
// time since the first ("… (still failing: 13 heartbeats not sent in 60s)");
// the first success after them says so at info. One per thread.
class HeartbeatFailures {
 public:
  void failed(tm_models::Instant now, const std::string& error);
  void succeeded(tm_models::Instant now);

 private:
  std::optional<tm_models::Instant> first_;  // of the current run of failures
  tm_models::Instant last_line_;
  std::uint64_t count_ = 0;
};

using Clock = std::function<tm_models::Instant()>;

// The thread's body: a heartbeat of `counts` at once, then one after each
// `wait` of `interval` until `stop` delivers or disconnects; the bucket is
// created (304 when it exists) before each one. A failed request is logged
// as HeartbeatFailures says, by `now`, and the next cycle tries again.
void liveness_thread(Receiver<StopSignal> stop, std::string bucket_id, const tm_client::blocking::TmClient& client,
                     bool output_only, const Record& counts, tm_models::Span interval = kLivenessInterval,
                     const StopWait& wait = &wait_on_stop, const Clock& now = &tm_models::Instant::now);

}  // namespace tm_notify::telemetry
