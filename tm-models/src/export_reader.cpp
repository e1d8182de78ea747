/*
 * Reads an export in two passes, so that its events need not all be held at once. The first pass
 * checks the whole document, shows each parsed event to the visitor and keeps a mark at each
 * bucket's event list. The second starts a reader at such a mark, on the same text, and hands the
 * events over in batches. Dropped elements are reported in the first pass only.
 */
#include "tm_models/export_reader.hpp"

#include <algorithm>

#include "bucket_read.hpp"

namespace tm_models {

std::expected<std::vector<ExportEntry>, JsonError> scan_buckets_export(std::string_view text,
                                                                      const ExportEventVisitor& visit) {
  std::vector<ExportEntry> entries;
  auto done = read_export_document(text, [&](std::string key, JsonReader& r) -> std::expected<void, JsonError> {
    // The place this bucket's entry will take; the visitor gets it before the entry exists.
    const std::size_t index = entries.size();
    std::optional<JsonReader::Mark> at;
    auto b = read_bucket(r, [&](JsonReader& r, Bucket&) -> std::expected<void, JsonError> {
      auto null = r.read_null_if_present();
      if (!null) return std::unexpected(null.error());
      if (*null) {
        at.reset();
        return {};
      }
      r.peek_ws();
      auto mark = r.mark();
      auto ok = scan_event_list(
          r, true,
          [&](ParseAttempt&& a) {
            if (a.kind == ParseAttempt::Kind::Parsed) visit(index, a.event);
            return true;
          },
          ElementDepth::Afresh);
      if (!ok) return std::unexpected(ok.error());
      at = mark;
      return {};
    });
    if (!b) return std::unexpected(b.error());
    entries.push_back(ExportEntry{std::move(key), std::move(*b), at});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return entries;
}

std::expected<void, JsonError> read_export_events(std::string_view text, JsonReader::Mark at, std::size_t batch,
                                                  const std::function<bool(std::vector<Event>&)>& take) {
  batch = std::max<std::size_t>(batch, 1);
  JsonReader r(text, at);
  std::vector<Event> pending;
  // Capped so that a huge batch size reserves little up front.
  pending.reserve(std::min<std::size_t>(batch, 4096));
  bool more = true;
  auto ok = scan_event_list(
      r, false,
      [&](ParseAttempt&& a) {
        if (a.kind != ParseAttempt::Kind::Parsed) return true;
        pending.push_back(std::move(a.event));
        if (pending.size() < batch) return true;
        more = take(pending);
        // Empties the batch whether or not `take` moved the events out.
        pending.clear();
        return more;
      },
      ElementDepth::Afresh);
  if (!ok) return ok;
  // The last, partial batch: five events in batches of two arrive as 2, 2 and 1. After a stop
  // nothing more is handed over.
  if (more && !pending.empty()) take(pending);
  return {};
}

}  // namespace tm_models
