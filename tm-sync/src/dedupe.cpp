/*
 * Finds events of synced buckets that agree in start, duration and data, and deletes all but one
 * of each group through the server's client. run_dedupe picks the buckets and scan_bucket reads
 * each one backwards in time, page by page, passing every page through unclip and then
 * process_page. Duplicates are looked for within one page only, so a page must hold every event of
 * a given start. A bucket's scan ends before its first deletion, so deleting does not shift the
 * pages being read.
 */
#include "dedupe.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "naming.hpp"
#include "server_errors.hpp"
#include "std_out.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {
namespace {

constexpr std::string_view kTarget = "tm_sync::dedupe";
constexpr std::uint64_t kPage = 5000;

using Outcome = std::expected<void, ToolError>;

ToolError client_error(const tm_client::HttpError& e) { return ToolError::message(e.to_string()); }

struct BucketScan {
  std::uint64_t events = 0;
  std::vector<std::int64_t> duplicates;
};

// Adds the page's duplicates: the lowest id of each group stays.
void process_page(std::vector<tm_models::Event>& page, BucketScan& scan) {
  scan.events += page.size();
  // Ascending ids make the first event seen of each key the one that stays: with ids 7, 3 and 9
  // under one key, 3 stays and 7 and 9 are listed. Events without an id go last.
  std::stable_sort(page.begin(), page.end(), [](const tm_models::Event& a, const tm_models::Event& b) {
    if (a.id.has_value() != b.id.has_value()) return a.id.has_value();
    return a.id && *a.id < *b.id;
  });
  std::set<DedupeKey> seen;
  for (const auto& e : page) {
    // Without an id the event could not be deleted, so it is counted in `events` but never listed.
    if (!e.id) continue;
    if (!seen.insert(dedupe_key(e)).second) scan.duplicates.push_back(*e.id);
  }
}

// The server cuts events short at the end bound; a cut copy would look
// equal to a shorter event of the same start and data, so such events are
// read again whole before their key is taken.
Outcome unclip(const tm_client::blocking::TmClient& client, const std::string& bucket_id,
               std::vector<tm_models::Event>& page, const std::optional<tm_models::Instant>& end) {
  // The newest page is read without an end bound, so nothing in it was cut.
  if (!end) return {};
  for (auto& e : page) {
    // A cut event ends at the bound, so one that ends earlier is already whole. One that truly
    // ends at the bound is read again too, at the cost of a request.
    if (!e.id || e.calculate_endtime() < *end) continue;
    auto whole = client.get_event(bucket_id, *e.id);
    if (!whole) return std::unexpected(client_error(whole.error()));
    e = std::move(*whole);
  }
  return {};
}

// Each round of the outer loop reads one page and moves `end` back before it; the inner loop
// repeats the same request with a larger limit until the page can be cut between two different
// starts.
std::expected<BucketScan, ToolError> scan_bucket(const tm_client::blocking::TmClient& client,
                                                 const std::string& bucket_id) {
  BucketScan scan;
  std::optional<tm_models::Instant> end;
  while (true) {
    // One event more than a page, so that a full answer shows whether older events follow.
    std::uint64_t limit = kPage + 1;
    std::optional<tm_models::Instant> cut;
    std::vector<tm_models::Event> page;
    bool last = false;
    while (true) {
      auto got = client.get_events(bucket_id, std::nullopt, end, limit);
      if (!got) return std::unexpected(client_error(got.error()));
      page = std::move(*got);
      // Fewer events than asked for means the oldest ones are included, so this page is kept
      // untrimmed.
      if (page.size() < limit) {
        last = true;
        break;
      }
      // The cut stays at the start of the 5000th event even when the limit grows. If the 5001st
      // starts at the same time, the group may go on, so the limit doubles from 5001 to 10002 and
      // so on until the last event is older than the cut. The older ones are then trimmed and left
      // to the next page.
      if (!cut) cut = page[kPage - 1].timestamp;
      if (page.back().timestamp < *cut) {
        trim_page(page, *cut);
        break;
      }
      limit *= 2;
    }
    if (auto ok = unclip(client, bucket_id, page, end); !ok) return std::unexpected(ok.error());
    process_page(page, scan);
    if (last) return scan;
    // A cut before the epoch's lower end cannot go further back.
    auto next = cut->checked_sub(tm_models::Span::from_nanos(1));
    if (!next) return scan;
    // One nanosecond before the cut, so the group starting at the cut, already processed, is not
    // read a second time.
    end = *next;
  }
}

std::string report_text(const std::vector<DedupeOutcome>& outcomes, bool dry_run) {
  std::string out;
  std::uint64_t total = 0;
  for (const auto& o : outcomes) {
    // Buckets without duplicates get no line but still count in the closing one: 4 duplicates in
    // one of 3 buckets end as "4 duplicate(s) deleted across 3 bucket(s)".
    if (o.duplicates == 0) continue;
    total += o.duplicates;
    out += fmt::format("{}: {} event(s), {} duplicate(s){}\n", o.bucket_id, o.events, o.duplicates,
                       dry_run ? " [dry-run, not deleted]" : "");
  }
  if (total == 0) {
    out += fmt::format("No duplicates found in {} bucket(s)\n", outcomes.size());
  } else if (!dry_run) {
    out += fmt::format("Total: {} duplicate(s) deleted across {} bucket(s)\n", total, outcomes.size());
  } else {
    out += fmt::format(
        "Total: {} duplicate(s) found across {} bucket(s) [dry-run, nothing deleted — re-run without --dry-run to "
        "delete]\n",
        total, outcomes.size());
  }
  return out;
}

}  // namespace

DedupeKey dedupe_key(const tm_models::Event& event) {
  std::string data;
  tm_models::write_json(data, event.data);
  return {event.timestamp.unix_nanos_i64().value_or(0), event.duration.nanos_i64().value_or(0), std::move(data)};
}

std::vector<std::string> select_synced_buckets(const std::map<std::string, tm_models::Bucket>& buckets) {
  std::vector<std::string> ids;
  for (const auto& [id, bucket] : buckets) {
    if (is_synced_bucket(id)) ids.push_back(id);
  }
  return ids;
}

void narrow_to_named(std::vector<std::string>& ids, const std::vector<std::string>& named) {
  std::erase_if(ids, [&](const std::string& id) { return std::find(named.begin(), named.end(), id) == named.end(); });
}

void trim_page(std::vector<tm_models::Event>& page, const tm_models::Instant& boundary) {
  std::erase_if(page, [&](const tm_models::Event& e) { return e.timestamp < boundary; });
}

std::expected<void, ToolError> run_dedupe(const tm_client::blocking::TmClient& client,
                                          const std::optional<std::vector<std::string>>& bucket, bool dry_run) {
  auto buckets = client.get_buckets();
  if (!buckets) return std::unexpected(ToolError::message(server_error_text(client, buckets.error())));
  std::vector<std::string> candidates = select_synced_buckets(*buckets);
  if (bucket) {
    narrow_to_named(candidates, *bucket);
    // Names that cannot be used only cause a warning; the remaining ones are still processed.
    for (const auto& name : *bucket) {
      if (!buckets->contains(name)) {
        TM_WARN(kTarget, "--bucket {}: no such bucket, skipping", name);
      } else if (!is_synced_bucket(name)) {
        TM_WARN(kTarget, "--bucket {}: not a -synced-from- bucket, skipping (dedupe only touches synced buckets)",
                name);
      }
    }
  }
  std::sort(candidates.begin(), candidates.end());
  // Tested before the refusal below, so a run with nothing to dedupe succeeds even without
  // --bucket.
  if (candidates.empty()) {
    TM_INFO(kTarget, "No -synced-from- buckets found, nothing to dedupe");
    return {};
  }
  if (!dry_run && !bucket) {
    return std::unexpected(ToolError::message(
        "Refusing to delete from every -synced-from- bucket without --bucket: run with --dry-run first, review the "
        "per-bucket counts, then re-run with --bucket <id1,id2,...> naming the buckets you confirmed."));
  }

  std::vector<DedupeOutcome> outcomes;
  for (const auto& id : candidates) {
    auto scan = scan_bucket(client, id);
    if (!scan) return std::unexpected(scan.error());
    const auto& dups = scan->duplicates;
    if (!dry_run && !dups.empty()) {
      TM_INFO(kTarget, "Deleting from {}: {} duplicate(s)...", id, dups.size());
      std::size_t done = 0;
      for (std::int64_t event_id : dups) {
        if (auto gone = client.delete_event(id, event_id); !gone) return std::unexpected(client_error(gone.error()));
        if (++done % 10'000 == 0) TM_INFO(kTarget, "  {}/{} deleted", done, dups.size());
      }
    }
    outcomes.push_back({id, scan->events, dups.size()});
  }
  return write_stdout(report_text(outcomes, dry_run));
}

}  // namespace tm_sync
