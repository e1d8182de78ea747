#include "bucket_copy.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "boundary.hpp"
#include "reconcile.hpp"
#include "selection.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {

using tm_models::Bucket;
using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;

namespace {

constexpr std::string_view kTarget = "tm_sync::sync";
constexpr std::uint64_t kPageLimit = 5000;
constexpr std::size_t kChunk = 5000;
constexpr std::uint64_t kBoundaryLimit = 2000;

// Moves a start before `from` to it, as a read clipped at that bound would.
void clip_start(Event& e, std::optional<Instant> from) {
  if (!from || e.timestamp >= *from) return;
  Instant end = e.calculate_endtime();
  e.duration = end > *from ? end.since(*from) : Span::zero();
  e.timestamp = *from;
}

// Stores events oldest first in requests of at most kChunk events, each
// preceded by the progress line.
TextResult<void> insert_chunks(const AccessMethod& dest, const std::string& dest_id, std::vector<Event>& events,
                               std::int64_t running_total) {
  for (std::size_t at = 0; at < events.size(); at += kChunk) {
    std::size_t n = std::min(kChunk, events.size() - at);
    std::string line = fmt::format("({}/\u2026)\r", running_total);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::vector<Event> chunk(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(at)),
                             std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(at + n)));
    if (auto r = dest.insert_events(dest_id, std::move(chunk)); !r) return r;
  }
  return {};
}

// Copies the source events from `resume_at` on, newest page first; each page
// is read whole (no duration cut at the cursor) and stored clipped to start
// no earlier than `resume_at`.
TextResult<void> page_loop(const AccessMethod& source, const std::string& source_id, const AccessMethod& dest,
                           const std::string& dest_id, std::optional<Instant> resume_at, BoundaryMultiset& boundary) {
  std::optional<Instant> cursor;
  std::int64_t total = 0;
  std::int64_t full_pages = 0;
  std::uint64_t limit = kPageLimit;
  for (;;) {
    auto fetched = source.get_events_unclipped(source_id, resume_at, cursor, limit);
    if (!fetched) return std::unexpected(fetched.error());
    std::vector<Event>& page = *fetched;
    if (page.empty()) return {};
    for (auto& e : page) e.id.reset();

    if (page.size() >= limit) {
      const Instant oldest = page.back().timestamp;
      if (page.front().timestamp == oldest) {
        // Every event of the page starts at one instant: read more of them
        // until the page reaches past it, so none of that instant is lost.
        limit *= 2;
        continue;
      }
      while (!page.empty() && page.back().timestamp == oldest) page.pop_back();
      cursor = oldest;
      limit = kPageLimit;
      std::ranges::reverse(page);
      for (auto& e : page) clip_start(e, resume_at);
      total += static_cast<std::int64_t>(page.size());
      ++full_pages;
      if (auto r = insert_chunks(dest, dest_id, page, total); !r) return r;
      continue;
    }

    std::ranges::reverse(page);
    for (auto& e : page) clip_start(e, resume_at);
    if (!boundary.empty()) {
      std::size_t had = page.size();
      drop_boundary_duplicates(boundary, page);
      if (page.size() < had) TM_INFO(kTarget, "  - Skipped {} boundary duplicate(s)", had - page.size());
    }
    if (!page.empty() && full_pages == 0) {
      Event oldest = std::move(page.front());
      page.erase(page.begin());
      if (auto r = dest.heartbeat(dest_id, std::move(oldest), 0.0); !r) return r;
      total += 1;
    }
    total += static_cast<std::int64_t>(page.size());
    return insert_chunks(dest, dest_id, page, total);
  }
}

}  // namespace

TextResult<BucketReport> copy_bucket(const AccessMethod& source, const AccessMethod& destination,
                                     const Bucket& source_bucket, const Bucket& dest_bucket,
                                     std::optional<Instant> start_date) {
  const std::string& src_id = source_bucket.id;
  const std::string& dst_id = dest_bucket.id;
  auto before = destination.get_event_count(dst_id);
  if (!before) return std::unexpected(before.error());
  TM_INFO(kTarget, " \u27f3  Syncing bucket '{}'", dst_id);

  auto newest = destination.get_events(dst_id, std::nullopt, std::nullopt, 1);
  if (!newest) return std::unexpected(newest.error());
  std::optional<Instant> resume_at;
  if (!newest->empty())
    resume_at = newest->front().calculate_endtime();
  else
    resume_at = start_date;

  std::int64_t deleted = 0;
  BoundaryMultiset boundary;
  if (resume_at) {
    TM_INFO(kTarget, "   + Resuming at {}", tm_models::timestamp_text(*resume_at));
    auto repaired = reconcile_edited_events(source, src_id, destination, dst_id, *resume_at);
    if (!repaired) return std::unexpected(repaired.error());
    deleted = repaired->deleted;
    auto edge = destination.get_events(dst_id, std::nullopt, std::nullopt, kBoundaryLimit);
    if (!edge) return std::unexpected(fmt::format("Failed to fetch destination boundary events for dedup: {}", edge.error()));
    for (const auto& e : *edge) boundary.add(e);
  } else {
    TM_INFO(kTarget, "   + Starting from beginning");
  }

  if (auto r = page_loop(source, src_id, destination, dst_id, resume_at, boundary); !r) return std::unexpected(r.error());

  auto after = destination.get_event_count(dst_id);
  if (!after) return std::unexpected(after.error());
  // Only what this copy deleted (stale versions of edited events) may lower
  // the count; inserts may be dropped by the destination's privacy rules.
  const std::int64_t floor = *before - deleted;
  if (*after < floor)
    return std::unexpected(fmt::format("Event count of bucket '{}' shrank during sync ({} -> {})", dst_id, floor, *after));
  const std::int64_t events_new = std::max<std::int64_t>(*after - *before, 0);
  if (events_new == 0) {
    TM_INFO(kTarget, "  \u2713 Already up to date!");
    if (resume_at) {
      auto source_count = source.get_event_count(src_id);
      if (!source_count) return std::unexpected(source_count.error());
      if (*source_count > *after)
        TM_WARN(kTarget,
                "  ! Source bucket '{}' has {} events but destination '{}' has {} after a resume-from-newest pull. "
                "Older history in the source was not imported. Delete the destination bucket and re-pull to recover.",
                src_id, *source_count, dst_id, *after);
    }
  } else {
    TM_INFO(kTarget, "  = Synced {} new events", events_new);
  }
  return BucketReport{dst_id, events_new, resume_at};
}

TextResult<std::vector<BucketReport>> sync_datastores(const AccessMethod& source, const AccessMethod& destination,
                                                      bool push, const std::optional<std::string>& source_device_id,
                                                      const SyncSpec& pass_spec,
                                                      const std::optional<std::string>& origin_device_id) {
  TM_INFO(kTarget, "Syncing {} to {}", source.debug_text(), destination.debug_text());
  auto selected = select_buckets(source, source_device_id, pass_spec.buckets);
  if (!selected) return std::unexpected(selected.error());

  DestinationIndex index(destination);
  std::vector<BucketReport> reports;
  std::int64_t processed = 0;
  std::optional<std::string> last_error;
  for (const Bucket& bucket : *selected) {
    ++processed;
    auto dest_bucket = resolve_destination(bucket, destination, push, push ? std::nullopt : origin_device_id, index);
    if (!dest_bucket) {
      TM_WARN(kTarget, " ! Skipping bucket '{}': {}", bucket.id, dest_bucket.error());
      last_error = dest_bucket.error();
      continue;
    }
    auto report = copy_bucket(source, destination, bucket, *dest_bucket, pass_spec.start_date);
    if (!report) {
      TM_WARN(kTarget,
              " ! Skipping sync for bucket '{}': {}. Destination may already contain a partial write; next pass "
              "resumes from dest newest",
              bucket.id, report.error());
      last_error = report.error();
      continue;
    }
    reports.push_back(std::move(*report));
  }
  if (processed > 0 && reports.empty())
    return std::unexpected(fmt::format("all {} buckets failed; last error: {}", processed, last_error.value_or("unknown")));
  return reports;
}

}  // namespace tm_sync
