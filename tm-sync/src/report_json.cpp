// The report file's layout: every member and element on a line of its own,
// two spaces per level, closing brackets of non-empty containers on their own
// line, [] for an empty list, and no line break after the last brace.
#include <utility>

#include "tm_models/json.hpp"
#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {
namespace {

class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  // A list member: "[]" when empty, else '[' and the elements follow.
  bool open_list(bool empty) {
    if (empty) {
      out_ += "[]";
      return false;
    }
    open('[');
    return true;
  }
  void close_list() { close(']'); }

  // The next member's key (or, with an empty key, the next list element).
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline();
    if (!name.empty()) {
      tm_models::write_json_string(out_, name);
      out_ += ": ";
    }
  }
  void element() { key({}); }

  void string(std::string_view s) {
    // Texts come from our own records; invalid bytes still must not make an
    // unreadable file.
    if (tm_platform::is_valid_utf8(s)) tm_models::write_json_string(out_, s);
    else tm_models::write_json_string(out_, tm_platform::utf8_lossy(s));
  }
  void instant(tm_models::Instant t) {
    out_.push_back('"');
    tm_models::append_timestamp(out_, t);
    out_.push_back('"');
  }
  void integer(std::int64_t v) { tm_models::append_i64(out_, v); }
  void null() { out_ += "null"; }

 private:
  void open(char c) {
    out_.push_back(c);
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    newline();
    out_.push_back(c);
    first_ = false;
  }
  void newline() {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

void write_buckets(PrettyWriter& w, const std::vector<BucketReport>& buckets) {
  if (!w.open_list(buckets.empty())) return;
  for (const auto& b : buckets) {
    w.element();
    w.open_object();
    w.key("bucket_id");
    w.string(b.bucket_id);
    w.key("events_new");
    w.integer(b.events_new);
    w.key("resumed_at");
    if (b.resumed_at) w.instant(*b.resumed_at);
    else w.null();
    w.close_object();
  }
  w.close_list();
}

void write_outcome(PrettyWriter& w, const PeerOutcome& o) {
  w.open_object();
  w.key("kind");
  w.string(o.kind_text());
  if (o.kind == PeerOutcome::Kind::Skipped) {
    w.key("reason");
    w.string(o.detail);
  } else if (o.kind == PeerOutcome::Kind::Failed) {
    w.key("error");
    w.string(o.detail);
  }
  w.close_object();
}

}  // namespace

std::expected<std::string, std::string> report_file_text(const SyncReport& report) {
  for (const auto& p : report.peers) {
    if (!tm_platform::is_valid_utf8(p.path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  }
  std::string out;
  PrettyWriter w(out);
  w.open_object();
  w.key("started");
  w.instant(report.started);
  w.key("finished");
  w.instant(report.finished);
  w.key("mode");
  w.string(sync_mode_text(report.mode));
  w.key("peers");
  if (w.open_list(report.peers.empty())) {
    for (const auto& p : report.peers) {
      w.element();
      w.open_object();
      w.key("device_id");
      w.string(p.device_id);
      w.key("hostname");
      w.string(p.hostname);
      w.key("path");
      w.string(p.path.native());
      w.key("outcome");
      write_outcome(w, p.outcome);
      w.key("buckets");
      write_buckets(w, p.buckets);
      w.close_object();
    }
    w.close_list();
  }
  w.key("pushed");
  write_buckets(w, report.pushed);
  w.key("warnings");
  if (w.open_list(report.warnings.empty())) {
    for (const auto& text : report.warnings) {
      w.element();
      w.string(text);
    }
    w.close_list();
  }
  w.close_object();
  return out;
}

}  // namespace tm_sync
