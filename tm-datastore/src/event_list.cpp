// The event list streamed into a file: the read of get_events (Clipped),
// with each event written out as soon as it is read.
#include "event_list.hpp"

#include <cstdint>

#include "event_row.hpp"

namespace tm_datastore {

namespace {

Result<void> io(std::error_code ec) {
  if (ec) return std::unexpected(DatastoreError::internal("Failed to write event list: " + ec.message()));
  return {};
}

}  // namespace

Result<std::uint64_t> write_event_list_json(DatastoreInstance& inst, Connection& conn, const std::string& bucket_id,
                                            std::optional<tm_models::Instant> start,
                                            std::optional<tm_models::Instant> end,
                                            std::optional<std::uint64_t> limit, tm_platform::BufferedWriter& w) {
  std::uint64_t written = 0;
  std::string& out = w.buffer();
  Result<void> wrote;  // the last write's outcome
  out.push_back('[');
  bool first = true;
  auto read = inst.read_event_rows(
      conn, bucket_id, start, end, limit, EventReadMode::Clipped,
      [&](const Statement& s, auto clip) -> std::expected<bool, std::string> {
        auto e = event_from_row(s, clip);
        if (!e) return std::unexpected(std::move(e.error()));
        if (!first) out.push_back(',');
        first = false;
        e->serialize_json(out);
        // What the buffer held before a flush is counted then.
        const std::size_t pending = out.size();
        wrote = io(w.commit());
        if (wrote && out.size() < pending) written += pending - out.size();
        return wrote.has_value();
      });
  if (!read) {
    out.clear();
    return std::unexpected(std::move(read.error()));
  }
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  out.push_back(']');
  written += out.size();
  if (auto r = io(w.flush()); !r) return std::unexpected(r.error());
  return written;
}

}  // namespace tm_datastore
