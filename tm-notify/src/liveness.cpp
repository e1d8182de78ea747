/*
 * Sends a heartbeat with the notification counts to the server once per interval until it is told
 * to stop. liveness_thread builds each event from a fresh snapshot of the counts, and
 * HeartbeatFailures condenses a run of failures into a few log lines.
 */
#include "tm_notify/liveness.hpp"

#include "tm_client/blocking.hpp"
#include "tm_models/event.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify::telemetry {

std::string liveness_bucket_id(std::string_view host) { return "tm-notify_" + std::string(host); }

tm_models::Json heartbeat_data(const Snapshot& snapshot, bool output_only) {
  tm_models::Json counts = tm_models::Json::object();
  for (const auto& [kind, c] : snapshot.counts) {
    // A null for dismissed means that no count is available, which differs from a count of zero.
    counts[kind] = tm_models::Json{{"dismissed", nullptr}, {"forwarded", c.forwarded}, {"shown", c.shown}};
    if (c.dismissed) counts[kind]["dismissed"] = *c.dismissed;
  }
  tm_models::Json data = tm_models::Json::object();
  data["schema_version"] = 1;
  data["enabled"] = true;
  data["session_started"] = tm_models::timestamp_text(snapshot.session_started);
  data["output_only"] = output_only;
  data["counts"] = std::move(counts);
  return data;
}

// Logs the first failure of a run at once and later ones at most once per kFailureLogInterval, but
// counts them all.
void HeartbeatFailures::failed(tm_models::Instant now, const std::string& error) {
  ++count_;
  if (!first_) {
    first_ = last_line_ = now;
    TM_WARN(kTarget, "Failed to send liveness heartbeat: {}", error);
    return;
  }
  if (now.since(last_line_) < kFailureLogInterval) return;
  last_line_ = now;
  TM_WARN(kTarget, "Failed to send liveness heartbeat: {} (still failing: {} heartbeats not sent in {}s)", error,
          count_, now.since(*first_).secs());
}

// Silent unless a run of failures is open. Clearing first_ closes the run, so the next failure is
// logged at once.
void HeartbeatFailures::succeeded(tm_models::Instant now) {
  if (!first_) return;
  TM_INFO(kTarget, "Liveness heartbeat sent again after {} failed in {}s", count_, now.since(*first_).secs());
  first_.reset();
  count_ = 0;
}

namespace {

// The client's text, then what lay below it (the transport's own words:
// "Couldn't connect to server: … Connection refused").
std::string with_cause(const tm_client::HttpError& e) {
  std::string text = e.to_string();
  if (e.source() && !e.source()->text.empty()) text += ": " + e.source()->text;
  return text;
}

}  // namespace

void liveness_thread(Receiver<StopSignal> stop, std::string bucket_id, const tm_client::blocking::TmClient& client,
                     bool output_only, const Record& counts, tm_models::Span interval, const StopWait& wait,
                     const Clock& now) {
  HeartbeatFailures failures;
  for (;;) {
    // Looked at before sending, so a stop that is already waiting ends the thread without another
    // heartbeat.
    if (auto r = stop.try_recv(); r || r.error() == RecvError::Disconnected) return;
    tm_models::Event event;
    event.timestamp = tm_models::Instant::now();
    event.duration = tm_models::Span::zero();
    event.data = heartbeat_data(counts.snapshot(), output_only);
    // Requested in every round, so a server that starts late or has lost the bucket gets it before
    // the heartbeat. If this fails, the heartbeat is skipped and the round counts as one failure.
    auto sent = client.create_bucket(bucket_id, kLivenessBucketType);
    if (sent) sent = client.heartbeat(bucket_id, event, kLivenessPulsetime);
    if (sent) {
      failures.succeeded(now());
    } else {
      failures.failed(now(), with_cause(sent.error()));
    }
    if (wait(stop, interval) != WaitOutcome::Timeout) return;
  }
}

}  // namespace tm_notify::telemetry
