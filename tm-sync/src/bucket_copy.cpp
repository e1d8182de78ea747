#include "bucket_copy.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "boundary.hpp"
#include "copy_notes.hpp"
#include "reconcile.hpp"
#include "selection.hpp"
#include "text_forms.hpp"
#include "tm_models/json.hpp"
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

// Moves a start before `from` to it, as a read clipped at that bound would.
void clip_start(Event& e, std::optional<Instant> from) {
  if (!from || e.timestamp >= *from) return;
  Instant end = e.calculate_endtime();
  e.duration = end > *from ? end.since(*from) : Span::zero();
  e.timestamp = *from;
}

// The progress line "({}/…)" rewritten in place on standard output; ended
// with a line break once the copy is done, so the next line starts clean.
class Progress {
 public:
  void show(std::int64_t total) {
    std::string line = fmt::format("({}/\u2026)\r", total);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    open_ = true;
  }
  void end() {
    if (!open_) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    open_ = false;
  }
  ~Progress() { end(); }

 private:
  bool open_ = false;
};

// Everything one bucket's copy works on.
struct Copy {
  const AccessMethod& source;
  const std::string& source_id;
  const AccessMethod& dest;
  const std::string& dest_id;
  CopyNotes& notes;
  Progress& progress;
};

// Stores events oldest first in requests of at most kChunk events, each
// preceded by the progress line.
TextResult<void> insert_chunks(Copy& c, std::vector<Event>& events, std::int64_t running_total) {
  for (std::size_t at = 0; at < events.size(); at += kChunk) {
    std::size_t n = std::min(kChunk, events.size() - at);
    c.progress.show(running_total);
    std::vector<Event> chunk(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(at)),
                             std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(at + n)));
    if (auto r = c.dest.insert_events(c.dest_id, std::move(chunk)); !r) return r;
  }
  return {};
}

TextResult<void> write_notes(Copy& c) {
  return c.dest.set_copy_notes(c.notes.empty() ? tm_models::Json(nullptr) : c.notes.to_json());
}

// Start, length and data of an event, for telling whether a stored event is
// the same one.
std::string stored_key(const Event& e) {
  std::string k = fmt::format("{}.{}|{}|", e.timestamp.unix_seconds(), e.timestamp.nanos_field(),
                              e.duration.nanos_i64().value_or(0));
  tm_models::write_json(k, e.data);
  return k;
}

// Drops from `page` (oldest first, clipped) the events the destination
// holds already: an unfinished copy may have stored a page and stopped
// before its record said so. Only events starting from the page's oldest
// up to `upper` are looked at.
TextResult<void> drop_already_stored(Copy& c, std::vector<Event>& page, std::optional<Instant> upper) {
  if (page.empty()) return {};
  const Instant lowest = page.front().timestamp;
  auto held = c.dest.get_events_unclipped(c.dest_id, lowest, upper, std::nullopt);
  if (!held) return std::unexpected(held.error());
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& e : *held) {
    if (e.timestamp < lowest || (upper && e.timestamp > *upper)) continue;
    ++counts[stored_key(e)];
  }
  if (counts.empty()) return {};
  std::size_t had = page.size();
  std::erase_if(page, [&](const Event& e) {
    auto it = counts.find(stored_key(e));
    if (it == counts.end() || it->second == 0) return false;
    --it->second;
    return true;
  });
  if (page.size() < had) TM_INFO(kTarget, "  - Skipped {} event(s) stored before the copy stopped", had - page.size());
  return {};
}

// Where a page loop starts: the lower bound of the copy, the end bound of
// its first page, and whether an unfinished copy is taken up again.
struct LoopStart {
  std::optional<Instant> from;
  std::optional<Instant> cursor;
  bool continuing = false;
};

// Copies the source events from `start.from` on, newest page first; each
// page is read whole (no duration cut at the cursor) and stored clipped to
// start no earlier than `from`. While more than one page is needed, the
// destination's record of unfinished copies says how far down the copy got,
// so a copy cut off anywhere is finished by a later pass.
TextResult<void> page_loop(Copy& c, const LoopStart& start, BoundaryMultiset& boundary) {
  std::optional<Instant> cursor = start.cursor;
  std::int64_t total = 0;
  std::int64_t full_pages = start.continuing ? 1 : 0;
  bool noted = start.continuing;
  bool first = true;
  std::uint64_t limit = kPageLimit;
  for (;;) {
    auto fetched = c.source.get_events_unclipped(c.source_id, start.from, cursor, limit);
    if (!fetched) return std::unexpected(fetched.error());
    std::vector<Event>& page = *fetched;
    if (page.empty()) break;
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
      limit = kPageLimit;
      std::ranges::reverse(page);
      for (auto& e : page) clip_start(e, start.from);
      if (first && start.continuing) {
        if (auto r = drop_already_stored(c, page, cursor); !r) return r;
      }
      if (!noted) {
        // Before the first page goes in: from here on the copy is unfinished
        // until its last page is stored.
        c.notes.set(c.dest_id, {start.from, std::nullopt});
        if (auto r = write_notes(c); !r) return r;
        noted = true;
      }
      total += static_cast<std::int64_t>(page.size());
      ++full_pages;
      if (auto r = insert_chunks(c, page, total); !r) return r;
      cursor = oldest;
      c.notes.set(c.dest_id, {start.from, cursor});
      if (auto r = write_notes(c); !r) return r;
      first = false;
      continue;
    }

    std::ranges::reverse(page);
    for (auto& e : page) clip_start(e, start.from);
    if (first && start.continuing) {
      if (auto r = drop_already_stored(c, page, cursor); !r) return r;
    }
    if (!boundary.empty()) {
      std::size_t had = page.size();
      drop_boundary_duplicates(boundary, page);
      if (page.size() < had) TM_INFO(kTarget, "  - Skipped {} boundary duplicate(s)", had - page.size());
    }
    if (!page.empty() && full_pages == 0) {
      Event oldest = std::move(page.front());
      page.erase(page.begin());
      if (auto r = c.dest.heartbeat(c.dest_id, std::move(oldest), 0.0); !r) return r;
      total += 1;
    }
    total += static_cast<std::int64_t>(page.size());
    if (auto r = insert_chunks(c, page, total); !r) return r;
    break;
  }
  c.progress.end();
  if (noted && c.notes.clear(c.dest_id)) return write_notes(c);
  return {};
}

// Takes up a copy into this bucket that an earlier pass left unfinished:
// the older pages it never reached are fetched now, below where it stopped.
TextResult<void> finish_unfinished(Copy& c, const UnfinishedCopy& unfinished) {
  if (unfinished.before)
    TM_INFO(kTarget, "   + Finishing an unfinished copy: events before {}", tm_models::timestamp_text(*unfinished.before));
  else
    TM_INFO(kTarget, "   + Finishing an unfinished copy");
  BoundaryMultiset boundary;
  if (unfinished.from) {
    // The destination's events at the copy's lower bound, as the copy's
    // first pass saw them at its end.
    auto edge = c.dest.get_events_unclipped(c.dest_id, unfinished.from, unfinished.from, std::nullopt);
    if (!edge)
      return std::unexpected(fmt::format("Failed to fetch destination boundary events for dedup: {}", edge.error()));
    for (const auto& e : *edge) boundary.add(e);
  }
  return page_loop(c, {unfinished.from, unfinished.before, true}, boundary);
}

std::string unfinished_warning(const std::string& dest_id, const UnfinishedCopy& u) {
  return fmt::format("copy into bucket '{}' is unfinished: source events{} are not all copied yet; the next pass "
                     "goes on with them",
                     plain_text(dest_id), u.before ? " before " + tm_models::timestamp_text(*u.before) : "");
}

}  // namespace

TextResult<BucketReport> copy_bucket(const AccessMethod& source, const AccessMethod& destination,
                                     const Bucket& source_bucket, const Bucket& dest_bucket,
                                     std::optional<Instant> start_date, CopyNotes& notes,
                                     std::vector<std::string>& warnings) {
  const std::string& src_id = source_bucket.id;
  const std::string& dst_id = dest_bucket.id;
  Progress progress;
  Copy c{source, src_id, destination, dst_id, notes, progress};
  auto before = destination.get_event_count(dst_id);
  if (!before) return std::unexpected(before.error());
  TM_INFO(kTarget, " \u27f3  Syncing bucket '{}'", dst_id);

  std::int64_t deleted = 0;
  if (auto unfinished = notes.find(dst_id)) {
    if (*before == 0) {
      // Emptied or made anew since: the record belongs to a copy of what is gone.
      notes.clear(dst_id);
      if (auto r = write_notes(c); !r) return std::unexpected(r.error());
    } else if (auto r = finish_unfinished(c, *unfinished); !r) {
      return std::unexpected(r.error());
    }
  }

  auto newest = destination.get_events(dst_id, std::nullopt, std::nullopt, 1);
  if (!newest) return std::unexpected(newest.error());
  std::optional<Instant> resume_at;
  if (!newest->empty())
    resume_at = newest->front().calculate_endtime();
  else
    resume_at = start_date;

  // The source's count before the copy: every event counted here is copied
  // by the pages below, so the destination holds at least as many after it
  // unless history is missing. Counted after the copy, events a watcher adds
  // meanwhile would look like a gap.
  std::optional<std::int64_t> source_count;
  if (resume_at) {
    auto counted = source.get_event_count(src_id);
    if (!counted) return std::unexpected(counted.error());
    source_count = *counted;
  }

  BoundaryMultiset boundary;
  if (resume_at) {
    TM_INFO(kTarget, "   + Resuming at {}", tm_models::timestamp_text(*resume_at));
    auto repaired = reconcile_edited_events(source, src_id, destination, dst_id, *resume_at);
    if (!repaired) return std::unexpected(repaired.error());
    deleted = repaired->deleted;
    // Every destination event that the first page can meet again: the page
    // starts at R, so only events ending at or after R. Not a fixed number
    // of the newest: more events than that ending at R would come back as
    // copies on every pass.
    auto edge = destination.get_events(dst_id, resume_at, std::nullopt, std::nullopt);
    if (!edge) return std::unexpected(fmt::format("Failed to fetch destination boundary events for dedup: {}", edge.error()));
    for (auto& e : *edge) boundary.add(std::move(e));
  } else {
    TM_INFO(kTarget, "   + Starting from beginning");
  }

  if (auto r = page_loop(c, {resume_at, std::nullopt, false}, boundary); !r) return std::unexpected(r.error());

  auto after = destination.get_event_count(dst_id);
  if (!after) return std::unexpected(after.error());
  // Only what this copy deleted (stale versions of edited events) may lower
  // the count; inserts may be dropped by the destination's privacy rules.
  const std::int64_t floor = *before - deleted;
  if (*after < floor)
    return std::unexpected(fmt::format("Event count of bucket '{}' shrank during sync ({} -> {})", dst_id, floor, *after));
  const std::int64_t events_new = std::max<std::int64_t>(*after - *before, 0);
  if (events_new == 0)
    TM_INFO(kTarget, "  \u2713 Already up to date!");
  else
    TM_INFO(kTarget, "  = Synced {} new events", events_new);
  if (source_count) {
    // Told on every pass, new events or not, while the gap is there.
    if (*source_count > *after) {
      TM_WARN(kTarget,
              "  ! Source bucket '{}' has {} events but destination '{}' has {} after a resume-from-newest pull. "
              "Older history in the source was not imported. Delete the destination bucket and re-pull to recover.",
              src_id, *source_count, dst_id, *after);
      warnings.push_back(fmt::format("bucket '{}' has {} events but its copy '{}' has {}: older history was not "
                                     "copied; delete the copy and sync again to recover",
                                     plain_text(src_id), *source_count, plain_text(dst_id), *after));
    }
  }
  return BucketReport{dst_id, events_new, resume_at};
}

TextResult<std::vector<BucketReport>> sync_datastores(const AccessMethod& source, const AccessMethod& destination,
                                                      bool push, const std::optional<std::string>& source_device_id,
                                                      const SyncSpec& pass_spec,
                                                      const std::optional<std::string>& origin_device_id,
                                                      std::vector<std::string>* warnings) {
  TM_INFO(kTarget, "Syncing {} to {}", source.debug_text(), destination.debug_text());
  auto selected = select_buckets(source, source_device_id, pass_spec.buckets);
  if (!selected) return std::unexpected(selected.error());
  std::vector<std::string> own_warnings;
  std::vector<std::string>& told = warnings ? *warnings : own_warnings;
  // Read once, before the first bucket's events are looked at.
  std::optional<CopyNotes> notes;

  DestinationIndex index(destination);
  std::vector<BucketReport> reports;
  std::int64_t processed = 0;
  std::optional<std::string> last_error;
  for (const Bucket& bucket : *selected) {
    ++processed;
    // A pulled bucket keeps every character of its id (the destination's
    // name starts with it), or it is not copied at all.
    auto refusal = source.id_refusal(bucket.id);
    if (!refusal) refusal = destination.id_refusal(bucket.id);
    if (refusal) {
      TM_WARN(kTarget, " ! Skipping bucket {}: {}", tm_models::debug_quoted(bucket.id), *refusal);
      last_error = fmt::format("bucket {}: {}", tm_models::debug_quoted(bucket.id), *refusal);
      told.push_back(fmt::format("bucket {} not copied: {}", tm_models::debug_quoted(bucket.id), *refusal));
      continue;
    }
    auto dest_bucket = resolve_destination(bucket, destination, push, push ? std::nullopt : origin_device_id, index);
    if (!dest_bucket) {
      TM_WARN(kTarget, " ! Skipping bucket '{}': {}", bucket.id, dest_bucket.error());
      last_error = dest_bucket.error();
      continue;
    }
    if (!notes) {
      auto recorded = destination.get_copy_notes();
      if (!recorded)
        return std::unexpected(fmt::format("Failed to read the record of unfinished copies: {}", recorded.error()));
      notes = CopyNotes::from_json(*recorded);
    }
    auto report = copy_bucket(source, destination, bucket, *dest_bucket, pass_spec.start_date, *notes, told);
    if (!report) {
      TM_WARN(kTarget,
              " ! Skipping sync for bucket '{}': {}. Destination may already contain a partial write; next pass "
              "resumes from dest newest",
              bucket.id, report.error());
      last_error = report.error();
      if (auto unfinished = notes->find(dest_bucket->id)) {
        std::string text = unfinished_warning(dest_bucket->id, *unfinished);
        TM_WARN(kTarget, "  ! {}", text);
        told.push_back(std::move(text));
      }
      continue;
    }
    reports.push_back(std::move(*report));
  }
  if (processed > 0 && reports.empty())
    return std::unexpected(fmt::format("all {} buckets failed; last error: {}", processed, last_error.value_or("unknown")));
  return reports;
}

}  // namespace tm_sync
