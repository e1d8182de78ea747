#include "tm_server/endpoints/import.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tm_models/json.hpp"
#include "tm_platform/log.hpp"
#include "tm_server/endpoints/multipart.hpp"
#include "tm_server/endpoints/server_state.hpp"
#include "resource_reply.hpp"

namespace tm_server::endpoints {

using namespace detail;
using tm_datastore::DatastoreError;
using tm_models::Event;

namespace {

constexpr std::string_view kTarget = "tm_server::endpoints::import";
// The "json" limit of the server settings, which a file part must also keep.
constexpr std::uint64_t kPartLimit = 1'000'000'000;

int status_for(const DatastoreError& e) { return e.kind == DatastoreError::Kind::InvalidEvent ? 400 : 500; }

// Imports and empties the cache whatever the outcome.
Outcome finish_import(ServerState& state, tm_models::BucketsExport doc) {
  auto done = import_buckets(state.datastore, std::move(doc));
  state.cache->invalidate_all();
  if (!done) return reply_error(std::move(done.error()));
  return reply_empty();
}

std::expected<void, HttpErrorJson> merge_into_existing(const tm_datastore::Datastore& ds, const std::string& bucket_id,
                                                       std::vector<Event> incoming) {
  TM_INFO(kTarget, "Bucket '{}' already exists, merging events", bucket_id);
  if (incoming.empty()) return {};

  // The window spans every start and every end, so that events with negative
  // durations (end before start) are found too.
  tm_models::Instant lo = incoming.front().timestamp, hi = lo;
  for (const auto& e : incoming) {
    auto end = e.calculate_endtime();
    lo = std::min({lo, e.timestamp, end});
    hi = std::max({hi, e.timestamp, end});
  }
  auto stored = ds.get_events_unclipped(bucket_id, lo, hi, std::nullopt);
  if (!stored)
    return std::unexpected(HttpErrorJson{
        500, fmt::format("Failed to fetch existing events for dedup in '{}': {}", bucket_id, stored.error().diagnostic())});

  std::unordered_set<ImportDedupKey, ImportDedupKeyHash> stored_keys;
  stored_keys.reserve(stored->size());
  std::unordered_map<std::int64_t, const Event*> stored_by_id;
  for (const auto& s : *stored) {
    auto k = import_dedup_key(s);
    if (!k) return std::unexpected(std::move(k.error()));
    stored_keys.insert(std::move(*k));
    if (s.id) stored_by_id.emplace(*s.id, &s);
  }

  auto preview = ds.preview_privacy_filter(bucket_id, incoming);
  if (!preview)
    return std::unexpected(HttpErrorJson{
        500, fmt::format("Failed to preview privacy filter for '{}': {}", bucket_id, preview.error().diagnostic())});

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
    if (stored_keys.contains(p.a) || stored_keys.contains(p.b)) continue;
    auto s = a.id ? stored_by_id.find(*a.id) : stored_by_id.end();
    if (s != stored_by_id.end() && s->second->timestamp == a.timestamp) {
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
  auto inserted = ds.insert_events(bucket_id, keep);
  if (!inserted) {
    auto m = fmt::format("Failed to merge events into existing bucket '{}': {}", bucket_id,
                         inserted.error().diagnostic());
    TM_WARN(kTarget, "{}", m);
    return std::unexpected(HttpErrorJson{static_cast<std::uint16_t>(status_for(inserted.error())), std::move(m)});
  }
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

std::expected<void, HttpErrorJson> import_buckets(const tm_datastore::Datastore& ds, tm_models::BucketsExport doc) {
  for (auto& [key, bucket] : doc.buckets) {
    (void)key;  // the bucket's own id names it
    std::vector<Event> incoming;
    if (bucket.events) incoming = std::move(*bucket.events).take_parsed();
    bucket.events.reset();
    if (!incoming.empty()) {
      std::vector<Event> fresh = incoming;
      for (auto& e : fresh) e.id.reset();
      bucket.events = tm_models::TryVec::from_events(std::move(fresh));
    }
    auto created = ds.create_bucket(bucket);
    if (created) continue;
    if (created.error().kind != DatastoreError::Kind::BucketAlreadyExists) {
      auto m = fmt::format("Failed to import bucket: {}", created.error().diagnostic());
      TM_WARN(kTarget, "{}", m);
      return std::unexpected(HttpErrorJson{static_cast<std::uint16_t>(status_for(created.error())), std::move(m)});
    }
    bucket.events.reset();
    auto merged = merge_into_existing(ds, bucket.id, std::move(incoming));
    if (!merged) return merged;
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
  auto doc = api_json<tm_models::BucketsExport>(
      req, [](std::string_view t) { return tm_models::BucketsExport::deserialize(t); });
  if (!doc) return Outcome::error(doc.error());
  return finish_import(*state, std::move(*doc));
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
  auto doc = tm_models::BucketsExport::deserialize(field->content);
  if (!doc) return Outcome::error(api_json_failed(req, doc.error()));
  return finish_import(*state, std::move(*doc));
}

}  // namespace tm_server::endpoints
