// An export document read in two passes, so that its events are never held
// all at once: a scan that checks the whole text exactly as
// BucketsExport::deserialize reads it, keeps each bucket's description and
// notes where its event list lies; then reads of one list in batches.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_models/json_reader.hpp"

namespace tm_models {

// One member of the document's "buckets" map.
struct ExportEntry {
  std::string key;
  Bucket bucket;                              // its events left out
  std::optional<JsonReader::Mark> events_at;  // where its event list starts; none when absent or null
};

// Sees each event of entry number `entry` (its index in the scan's result).
using ExportEventVisitor = std::function<void(std::size_t entry, const Event& event)>;

// The members of "buckets" in document order, a key given twice listed
// twice (BucketsExport keeps the later one). Same acceptance, errors (with
// their positions) and printed lines for dropped list elements as
// BucketsExport::deserialize; every event that it would keep goes to `visit`
// and is then dropped. Thread-safe for distinct texts.
std::expected<std::vector<ExportEntry>, JsonError> scan_buckets_export(std::string_view text,
                                                                      const ExportEventVisitor& visit);

// Reads the event list that the scan of `text` found at `at` again, handing
// its events in order to `take`, at most `batch` (at least 1) at a time; the
// callee may move them out. Prints nothing. `take` returning false ends the
// read (success). Fails only on a text or mark that the scan did not give.
std::expected<void, JsonError> read_export_events(std::string_view text, JsonReader::Mark at, std::size_t batch,
                                                  const std::function<bool(std::vector<Event>&)>& take);

}  // namespace tm_models
