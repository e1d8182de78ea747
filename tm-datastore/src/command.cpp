/*
 * Turns a datastore response into readable text that names its alternative and shows its payload.
 * Response::diagnostic visits the stored variant with Diag, which has an overload for each kind of
 * answer. Answers held in files show the descriptor, not the contents, while events and buckets
 * are written out as JSON, so the text grows with them.
 */
#include "tm_datastore/command.hpp"

#include <fmt/format.h>

namespace tm_datastore {

namespace {

std::string opt_event(const std::optional<tm_models::Event>& e) { return e ? "Some(" + e->to_json() + ")" : "None"; }

// There is no catch-all overload, so a new alternative in Response does not compile until it gets
// a text here.
struct Diag {
  std::string operator()(const Response::Export& e) const {
    return fmt::format("Export(fd {}, {})", e.file.fd(),
                       e.bucket_name ? "Some(" + tm_models::debug_quoted(*e.bucket_name) + ")" : "None");
  }
  std::string operator()(const Response::ExportCsv& e) const { return fmt::format("ExportCsv(fd {})", e.file.fd()); }
  std::string operator()(const Response::EventListFile& e) const {
    return fmt::format("EventListFile(fd {}, {} bytes)", e.file.fd(), e.size);
  }
  std::string operator()(const Response::Empty&) const { return "Empty"; }
  std::string operator()(const Response::Bucket& b) const { return "Bucket(" + b.bucket.to_json() + ")"; }
  std::string operator()(const Response::BucketMap& m) const {
    std::string out;
    tm_models::serialize_bucket_map(out, m.buckets);
    return "BucketMap(" + out + ")";
  }
  std::string operator()(const Response::Event& e) const { return "Event(" + e.event.to_json() + ")"; }
  std::string operator()(const Response::EventList& l) const {
    std::string out = "EventList([";
    for (std::size_t i = 0; i < l.events.size(); ++i) out += (i ? ", " : "") + l.events[i].to_json();
    return out + "])";
  }
  // One flag spans both loops, so the blocks come out as a single flat list and an empty block
  // adds no stray comma: blocks of a and b, none, and c give a, b, c.
  std::string operator()(const Response::CompactEventList& l) const {
    std::string out = "CompactEventList([";
    bool first = true;
    for (const auto& block : l.blocks) {
      for (const auto& e : block) {
        if (!first) out += ", ";
        first = false;
        e.serialize_json(out);
      }
    }
    return out + "])";
  }
  // Missing events are printed as None, so each entry keeps its position in the list.
  std::string operator()(const Response::FilteredEvents& l) const {
    std::string out = "FilteredEvents([";
    for (std::size_t i = 0; i < l.events.size(); ++i) out += (i ? ", " : "") + opt_event(l.events[i]);
    return out + "])";
  }
  // Spans are only counted, not listed: a count of 3 with two spans gives Deleted(3, 2 spans).
  std::string operator()(const Response::Deleted& d) const {
    return fmt::format("Deleted({}, {} spans)", d.count, d.spans.size());
  }
  std::string operator()(const Response::Count& c) const { return fmt::format("Count({})", c.count); }
  std::string operator()(const Response::KeyValue& v) const {
    return "KeyValue(" + tm_models::debug_quoted(v.value) + ")";
  }
  std::string operator()(const Response::KeyValues& m) const {
    std::string out = "KeyValues({";
    bool first = true;
    for (const auto& [k, v] : m.values) {
      out += (first ? "" : ", ") + tm_models::debug_quoted(k) + ": " + tm_models::debug_quoted(v);
      first = false;
    }
    return out + "})";
  }
};

}  // namespace

std::string Response::diagnostic() const { return std::visit(Diag{}, value); }

}  // namespace tm_datastore
