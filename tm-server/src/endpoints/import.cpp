#include "tm_server/endpoints/import.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tm_datastore/storable.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/log.hpp"
#include "tm_server/endpoints/multipart.hpp"
#include "tm_server/endpoints/server_state.hpp"
#include "bucket_locks.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;
using tm_datastore::DatastoreError;
using tm_models::Event;
using tm_models::ExportEntry;
using tm_models::read_export_events;

namespace {

constexpr std::string_view kTarget = "tm_server::endpoints::import";
// The "json" limit of the server settings, which a file part must also keep.
constexpr std::uint64_t kPartLimit = 1'000'000'000;

int status_for(const DatastoreError& e) { return e.kind == DatastoreError::Kind::InvalidEvent ? 400 : 500; }

// Imports and empties the cache whatever the outcome.
Outcome finish_import(ServerState& state, std::string_view text, const ImportPlan& plan) {
  auto done = import_buckets(state.datastore, text, plan, kImportBatchEvents, state.import_locks.get());
  state.cache->invalidate_all();
  if (!done) return reply_error(std::move(done.error()));
  return reply_empty();
}

HttpErrorJson import_failed(const DatastoreError& e) {
  auto m = fmt::format("Failed to import bucket: {}", e.diagnostic());
  TM_WARN(kTarget, "{}", m);
  return HttpErrorJson{static_cast<std::uint16_t>(status_for(e)), std::move(m)};
}

// The second pass reads only what the first accepted, so this cannot happen.
HttpErrorJson reread_failed(const tm_models::JsonError& e) {
  return HttpErrorJson{500, "Failed to read the import document again: " + e.to_string()};
}

// The merge of incoming events into a bucket that exists, batch by batch,
// every batch checked against what the bucket held before the import.
class Merge {
 public:
  Merge(const tm_datastore::Datastore& ds, const std::string& bucket_id) : ds_(ds), bucket_id_(bucket_id) {}

  // Reads the stored events of the whole incoming window once.
  std::expected<void, HttpErrorJson> prepare(const ImportPlan::Facts& facts) {
    // The window spans every start and every end, so that events with negative
    // durations (end before start) are found too.
    auto stored = ds_.get_events_unclipped(bucket_id_, facts.lo, facts.hi, std::nullopt);
    if (!stored)
      return std::unexpected(HttpErrorJson{500, fmt::format("Failed to fetch existing events for dedup in '{}': {}",
                                                            bucket_id_, stored.error().diagnostic())});
    stored_ = std::move(*stored);
    stored_keys_.reserve(stored_.size());
    for (const auto& s : stored_) {
      auto k = import_dedup_key(s);
      if (!k) return std::unexpected(std::move(k.error()));
      stored_keys_.insert(std::move(*k));
      if (s.id) stored_by_id_.emplace(*s.id, &s);
    }
    return {};
  }

  std::expected<void, HttpErrorJson> add(std::vector<Event>& incoming) {
    auto preview = ds_.preview_privacy_filter(bucket_id_, incoming);
    if (!preview)
      return std::unexpected(HttpErrorJson{
          500, fmt::format("Failed to preview privacy filter for '{}': {}", bucket_id_, preview.error().diagnostic())});

    // Every key is built before anything is decided.
    struct Pair {
      std::size_t index;
      ImportDedupKey a, b;
    };
    std::vector<Pair> pairs;
    pairs.reserve(incoming.size());
    for (std::size_t i = 0; i < incoming.size() && i < preview->size(); ++i) {
      const auto& b = (*preview)[i];
      if (!b) continue;  // a privacy rule drops it
      auto ka = import_dedup_key(incoming[i]);
      if (!ka) return std::unexpected(std::move(ka.error()));
      auto kb = import_dedup_key(*b);
      if (!kb) return std::unexpected(std::move(kb.error()));
      pairs.push_back(Pair{i, std::move(*ka), std::move(*kb)});
    }

    std::vector<Event> keep;
    for (const auto& p : pairs) {
      Event& a = incoming[p.index];
      if (stored_keys_.contains(p.a) || stored_keys_.contains(p.b)) continue;
      auto s = a.id ? stored_by_id_.find(*a.id) : stored_by_id_.end();
      if (s != stored_by_id_.end() && s->second->timestamp == a.timestamp) {
        const Event& st = *s->second;
        const auto& bdata = (*preview)[p.index]->data;
        // An earlier, shorter state of the stored event.
        if (a.duration < st.duration && (tm_models::json_equal(a.data, st.data) || tm_models::json_equal(bdata, st.data)))
          continue;
        keep.push_back(std::move(a));  // keeps its id: replaces the stored event
      } else {
        a.id.reset();
        keep.push_back(std::move(a));
      }
    }
    if (keep.empty()) return {};
    auto inserted = ds_.insert_events(bucket_id_, keep);
    if (!inserted) {
      auto m = fmt::format("Failed to merge events into existing bucket '{}': {}", bucket_id_,
                           inserted.error().diagnostic());
      TM_WARN(kTarget, "{}", m);
      return std::unexpected(HttpErrorJson{static_cast<std::uint16_t>(status_for(inserted.error())), std::move(m)});
    }
    return {};
  }

 private:
  const tm_datastore::Datastore& ds_;
  const std::string& bucket_id_;
  std::vector<Event> stored_;
  std::unordered_set<ImportDedupKey, ImportDedupKeyHash> stored_keys_;
  std::unordered_map<std::int64_t, const Event*> stored_by_id_;
};

// The event that one creation request with all of the bucket's events would
// be refused for: the first one the datastore cannot store among those its
// privacy rules keep. None when the rules drop them all.
std::expected<std::optional<Event>, HttpErrorJson> first_refused(const tm_datastore::Datastore& ds,
                                                                 std::string_view text, const ExportEntry& entry,
                                                                 std::size_t batch) {
  std::optional<Event> found;
  std::optional<HttpErrorJson> failed;
  auto read = read_export_events(text, *entry.events_at, batch, [&](std::vector<Event>& events) {
    std::vector<Event> bad;
    for (auto& e : events)
      if (!tm_datastore::is_storable(e)) bad.push_back(std::move(e));
    if (bad.empty()) return true;
    auto kept = ds.preview_privacy_filter(entry.bucket.id, bad);
    if (!kept) {
      failed = import_failed(kept.error());
      return false;
    }
    for (std::size_t i = 0; i < bad.size() && i < kept->size(); ++i) {
      if ((*kept)[i]) {
        found = std::move(bad[i]);
        return false;
      }
    }
    return true;
  });
  if (!read) return std::unexpected(reread_failed(read.error()));
  if (failed) return std::unexpected(std::move(*failed));
  return found;
}

std::expected<void, HttpErrorJson> import_bucket(const tm_datastore::Datastore& ds, std::string_view text,
                                                 const ExportEntry& entry, const ImportPlan::Facts& facts,
                                                 std::size_t batch) {
  tm_models::Bucket bucket = entry.bucket;
  const std::string& id = bucket.id;
  const bool has_events = entry.events_at && facts.events > 0;
  enum class Stage { Creating, Created, Merging };
  Stage stage = Stage::Creating;
  if (has_events && facts.unstorable) {
    auto refused = first_refused(ds, text, entry, batch);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) {
      // The datastore checks the events before the bucket's existence, so this
      // is refused with the same error as the whole list would be.
      (*refused)->id.reset();
      std::vector<Event> one;
      one.push_back(std::move(**refused));
      bucket.events = tm_models::TryVec::from_events(std::move(one));
      auto created = ds.create_bucket(bucket);
      bucket.events.reset();
      // Taken after all: the privacy rules changed meanwhile and dropped it.
      if (created) stage = Stage::Created;
      else if (created.error().kind != DatastoreError::Kind::BucketAlreadyExists)
        return std::unexpected(import_failed(created.error()));
    }
  }

  std::size_t inserts = 0;  // requests that added events to a created bucket
  std::optional<HttpErrorJson> failed;
  Merge merge(ds, id);
  // Answers whether the bucket was created; else the merge is ready.
  auto create = [&](std::vector<Event>* first) -> std::expected<bool, HttpErrorJson> {
    if (first) {
      std::vector<Event> fresh = *first;
      for (auto& e : fresh) e.id.reset();
      bucket.events = tm_models::TryVec::from_events(std::move(fresh));
    }
    auto created = ds.create_bucket(bucket);
    bucket.events.reset();
    if (created) return true;
    if (created.error().kind != DatastoreError::Kind::BucketAlreadyExists)
      return std::unexpected(import_failed(created.error()));
    TM_INFO(kTarget, "Bucket '{}' already exists, merging events", id);
    if (!first) return false;
    if (auto r = merge.prepare(facts); !r) return std::unexpected(std::move(r.error()));
    return false;
  };
  if (!has_events) {
    auto c = create(nullptr);
    if (!c) return std::unexpected(std::move(c.error()));
    return {};
  }

  auto read = read_export_events(text, *entry.events_at, batch, [&](std::vector<Event>& events) {
    std::expected<void, HttpErrorJson> step;
    switch (stage) {
      case Stage::Creating: {
        auto c = create(&events);
        if (!c) {
          failed = std::move(c.error());
          return false;
        }
        if (*c) {
          stage = Stage::Created;
          return true;
        }
        stage = Stage::Merging;
        step = merge.add(events);
        break;
      }
      case Stage::Created: {
        for (auto& e : events) e.id.reset();
        auto inserted = ds.insert_events(id, events);
        ++inserts;
        if (!inserted) step = std::unexpected(import_failed(inserted.error()));
        break;
      }
      case Stage::Merging: step = merge.add(events); break;
    }
    if (!step) {
      failed = std::move(step.error());
      return false;
    }
    return true;
  });
  if (!read) return std::unexpected(reread_failed(read.error()));
  if (failed) return std::unexpected(std::move(*failed));
  // A bucket created in one request is committed when it returns; one that
  // took several is committed here, so it is whole before the next.
  if (stage == Stage::Created && inserts > 0)
    if (auto c = ds.force_commit(); !c) return std::unexpected(import_failed(c.error()));
  return {};
}

}  // namespace

std::size_t ImportDedupKeyHash::operator()(const ImportDedupKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.data);
  auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<std::uint64_t>(k.timestamp.unix_seconds()));
  mix(k.timestamp.nanos_field());
  mix(static_cast<std::uint64_t>(k.duration_nanos));
  return h;
}

std::expected<ImportDedupKey, HttpErrorJson> import_dedup_key(const Event& event) {
  auto nanos = event.duration.nanos_i64();
  if (!nanos) return std::unexpected(HttpErrorJson{500, "Failed to encode event duration for dedup"});
  ImportDedupKey k{event.timestamp, *nanos, {}};
  tm_models::write_json(k.data, event.data);  // free-form objects come out in key order
  return k;
}

std::expected<ImportPlan, tm_models::JsonError> plan_import(std::string_view text) {
  ImportPlan plan;
  auto entries = tm_models::scan_buckets_export(text, [&plan](std::size_t entry, const Event& e) {
    if (plan.facts.size() <= entry) plan.facts.resize(entry + 1);
    auto& f = plan.facts[entry];
    auto end = e.calculate_endtime();
    if (f.events++ == 0) f.lo = f.hi = e.timestamp;
    f.lo = std::min({f.lo, e.timestamp, end});
    f.hi = std::max({f.hi, e.timestamp, end});
    if (!tm_datastore::is_storable(e)) f.unstorable = true;
  });
  if (!entries) return std::unexpected(std::move(entries.error()));
  plan.entries = std::move(*entries);
  plan.facts.resize(plan.entries.size());
  std::map<std::string_view, std::size_t> by_key;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) by_key.insert_or_assign(plan.entries[i].key, i);
  plan.order.reserve(by_key.size());
  for (const auto& [key, i] : by_key) plan.order.push_back(i);
  return plan;
}

std::expected<void, HttpErrorJson> import_buckets(const tm_datastore::Datastore& ds, std::string_view text,
                                                  const ImportPlan& plan, std::size_t batch, BucketLocks* locks) {
  for (std::size_t i : plan.order) {
    // The bucket's own id names it, not its key. Held from the creation
    // attempt to the last batch: another import of the bucket must see it
    // whole before it decides what is missing. One bucket at a time, so
    // two imports never wait for each other's held buckets.
    std::optional<BucketLocks::Guard> held;
    if (locks) held.emplace(locks->take(plan.entries[i].bucket.id));
    auto done = import_bucket(ds, text, plan.entries[i], plan.facts[i], batch);
    if (!done) return done;
  }
  return {};
}

std::vector<Route> import_routes() {
  std::vector<Route> r;
  r.push_back(Route("POST", "/", bucket_import_json).accepting("application/json").reading("json").named("bucket_import_json").heavy_work());
  r.push_back(Route("POST", "/", bucket_import_form)
                  .accepting("multipart/form-data")
                  .reading("data-form")
                  .named("bucket_import_form").heavy_work());
  return r;
}

Outcome bucket_import_json(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  auto text = api_json_text(req);
  if (!text) return Outcome::error(text.error());
  auto plan = plan_import(*text);
  if (!plan) return Outcome::error(api_json_failed(req, plan.error()));
  return finish_import(*state, *text, *plan);
}

Outcome bucket_import_form(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  // Failures of the form itself are told to the catcher like the body guard's.
  auto fail = [&req](int status, std::string text) {
    req.local<JsonErrorSlot>().put(std::move(text));
    return Outcome::error(status);
  };
  auto body = req.body("data-form");
  if (!body) return fail(body.error().too_large ? 413 : 400, "i/o error: " + body.error().description);
  auto ct = req.header("Content-Type");
  auto boundary = ct ? multipart_boundary(*ct) : std::nullopt;
  if (!boundary) return fail(400, "form error: multipart/form-data without a boundary");
  FormLimits limits;
  limits.file = kPartLimit;
  auto parts = parse_multipart(*body, *boundary, limits);
  if (!parts) return fail(parts.error().status, "form error: " + parts.error().text);
  auto field = std::find_if(parts->begin(), parts->end(), [](const FormPart& p) { return p.name == "buckets"; });
  if (field == parts->end()) return fail(422, "form error: missing field `buckets`");
  auto plan = plan_import(field->content);
  if (!plan) return Outcome::error(api_json_failed(req, plan.error()));
  return finish_import(*state, field->content, *plan);
}

}  // namespace tm_server::endpoints
