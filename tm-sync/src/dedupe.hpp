// The `dedupe` command: removes exact copies of events from the local
// server's synced ("-synced-from-") buckets, talking to the server only
// through the blocking client. One thread, one request at a time; log target
// `tm_sync::dedupe`. The list steps it applies are pure and exposed for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tm_client/blocking.hpp"
#include "tm_models/event.hpp"
#include "tool_error.hpp"

namespace tm_sync {

// What one bucket's scan found, in scanning order.
struct DedupeOutcome {
  std::string bucket_id;
  std::uint64_t events = 0;
  std::uint64_t duplicates = 0;
  friend bool operator==(const DedupeOutcome&, const DedupeOutcome&) = default;
};

// An event's identity for dedupe: start and duration in nanoseconds (0 when
// either does not fit 64 bits) and the data's compact JSON with sorted keys.
// The id takes no part. Pure.
using DedupeKey = std::tuple<std::int64_t, std::int64_t, std::string>;
DedupeKey dedupe_key(const tm_models::Event& event);

// Every id of `buckets` that contains "-synced-from-" (exact bytes), in the
// map's order. Pure.
std::vector<std::string> select_synced_buckets(const std::map<std::string, tm_models::Bucket>& buckets);

// Keeps the ids of `ids` that `named` names byte for byte, in their order;
// adds nothing. An empty `named` removes every id. Pure.
void narrow_to_named(std::vector<std::string>& ids, const std::vector<std::string>& named);

// Keeps the events of `page` that start at or after `boundary` (to the
// nanosecond), in their order. Pure.
void trim_page(std::vector<tm_models::Event>& page, const tm_models::Instant& boundary);

// The whole command. Without `dry_run` the buckets must be named with
// `bucket` (else the refusal, before any bucket is read). Scans each chosen
// bucket newest first in pages that never split a group of equal starts,
// deletes every copy but the lowest-id one (unless a dry run), then writes
// the per-bucket lines and the closing line to standard output. Any client
// failure ends the command with the client's text; deletions made stay.
std::expected<void, ToolError> run_dedupe(const tm_client::blocking::TmClient& client,
                                          const std::optional<std::vector<std::string>>& bucket, bool dry_run);

}  // namespace tm_sync
