/*
 * Picks the buckets to copy from one datastore and finds or creates the bucket each one lands in
 * on the other side. select_buckets filters and orders the source listing; resolve_destination
 * then handles one bucket at a time, by id for a push and by a series of candidate names for a
 * pull. A pull tries exact names first, then scans the destination's list for a recorded origin,
 * and creates a bucket only when both find nothing. The DestinationIndex carries that list from
 * one bucket to the next, so it has to be the same object for all buckets of a copy. Failures come
 * back as texts.
 */
#include "selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "naming.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/log.hpp"

namespace tm_sync {

using tm_models::Bucket;
using tm_models::Json;

namespace {

constexpr std::string_view kTarget = "tm_sync::sync";

// No filter, an empty filter and a filter with "*" anywhere in it all select everything, so {"a",
// "*"} does not narrow the copy to "a". When this returns false the filter holds a value, which
// select_buckets relies on when it dereferences it.
bool selects_all(const std::optional<std::vector<std::string>>& filter) {
  return !filter || filter->empty() || std::ranges::find(*filter, "*") != filter->end();
}

// Null means that the data is no object or lacks the key; a key holding JSON null still gives a
// pointer. The pointer refers into `b`, so it must not outlive the bucket or a change to its data.
const Json* data_member(const Bucket& b, std::string_view key) {
  if (!b.data.is_object()) return nullptr;
  auto it = b.data.find(std::string(key));
  return it == b.data.end() ? nullptr : &*it;
}

// The recorded origin device id, when the bucket has one as a string.
std::optional<std::string> recorded_device(const Bucket& b) {
  const Json* v = data_member(b, kOriginDeviceKey);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A pulled bucket may take this peer's events: it records no device (written
// before device ids were recorded) or this one.
bool belongs_to(const Bucket& b, const std::optional<std::string>& device) {
  if (!device) return true;
  auto recorded = recorded_device(b);
  return !recorded || *recorded == *device;
}

// The separator goes before each element but the first, so an empty list gives "[]" and a single
// id has no comma.
std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += tm_models::debug_quoted(ids[i]);
  }
  return out + "]";
}

// Missing is kept apart from Failed because only a missing bucket lets the search go on to another
// name or to creation. Treating a failed lookup as missing could create a second bucket beside one
// that exists.
enum class Probe { Found, Missing, Failed };

// One get_bucket probe: the bucket, NoSuchBucket, or the error text.
Probe probe(const AccessMethod& dest, const std::string& id, Bucket& found, std::string& error) {
  // `found` is written only for Found and `error` only for Failed; after the other results they
  // keep what they held before.
  auto r = dest.get_bucket(id);
  if (r) {
    found = std::move(*r);
    return Probe::Found;
  }
  if (r.error().kind == DatastoreError::Kind::NoSuchBucket) return Probe::Missing;
  error = fmt::format("Failed to get bucket '{}': {}", id, r.error().diagnostic());
  return Probe::Failed;
}

// Returns the bucket as the destination reports it after creation, not the form that was sent. The
// index is told only after both calls succeed, so a failed read-back leaves a bucket in the
// destination that an already loaded listing does not show.
TextResult<Bucket> create_and_read_back(const AccessMethod& dest, Bucket bucket, DestinationIndex& index) {
  if (auto r = dest.create_bucket(bucket); !r)
    return std::unexpected(fmt::format("Failed to create bucket '{}': {}", bucket.id, r.error().diagnostic()));
  auto back = dest.get_bucket(bucket.id);
  if (!back) return std::unexpected(fmt::format("Failed to read back bucket '{}': {}", bucket.id, back.error().diagnostic()));
  index.created(*back);
  return std::move(*back);
}

// A copy of the source bucket as the destination gets it.
Bucket created_form(const Bucket& source, std::string id) {
  Bucket b = source;
  // The source's bid is dropped, so that create_bucket is not handed a value from another
  // datastore.
  b.bid.reset();
  b.id = std::move(id);
  b.hostname = sanitize_origin(source.hostname);
  // The callers erase and assign keys in the data, which needs a JSON object; any other value is
  // replaced by an empty one.
  if (!b.data.is_object()) b.data = Json::object();
  return b;
}

// A bucket already present under the source's id is returned unchanged, including its data. Only a
// missing one is created.
TextResult<Bucket> resolve_push(const Bucket& source, const AccessMethod& dest, DestinationIndex& index) {
  Bucket found;
  std::string error;
  switch (probe(dest, source.id, found, error)) {
    case Probe::Found: return found;
    case Probe::Failed: return std::unexpected(error);
    case Probe::Missing: break;
  }
  Bucket b = created_form(source, source.id);
  // A pushed bucket keeps its plain id, so origin records copied from the source's data are
  // removed before creation.
  b.data.erase(std::string(kOriginKey));
  b.data.erase(std::string(kOriginDeviceKey));
  return create_and_read_back(dest, std::move(b), index);
}

TextResult<Bucket> resolve_pull(const Bucket& source, const AccessMethod& dest, const std::optional<std::string>& device,
                                DestinationIndex& index) {
  const std::string base(bucket_base(source.id));
  std::string raw_origin = source.hostname;
  // A recorded origin takes precedence over the hostname. One that is not a string is an error and
  // does not fall back to the hostname, since the destination name is built from it.
  if (const Json* v = data_member(source, kOriginKey)) {
    if (!v->is_string())
      return std::unexpected(
          fmt::format("Bucket '{}' has a non-string $tm.sync.origin: {}", source.id, tm_models::to_json_text(*v)));
    raw_origin = v->get<std::string>();
  }

  // Set when a probed name exists but records another device's events.
  bool taken = false;
  Bucket found;
  std::string error;
  // An empty result means "try the next name"; a filled one ends the search, with either the
  // bucket or the error. An existing bucket of another device also gives an empty result, but
  // leaves its mark in `taken`.
  auto try_name = [&](const std::string& name) -> std::optional<TextResult<Bucket>> {
    switch (probe(dest, name, found, error)) {
      case Probe::Found:
        if (belongs_to(found, device)) return TextResult<Bucket>(std::move(found));
        taken = true;
        return std::nullopt;
      case Probe::Failed: return TextResult<Bucket>(std::unexpected(error));
      case Probe::Missing: return std::nullopt;
    }
    return std::nullopt;
  };

  // The unsanitised name is probed before the unknown-host check below, so an existing bucket with
  // that name is still reused when the hostname would be refused for a new one.
  const std::string legacy_name = fmt::format("{}{}{}", base, kSyncedMarker, raw_origin);
  if (auto r = try_name(legacy_name)) return std::move(*r);

  const std::string sanitized_host = sanitize_origin(source.hostname);
  const std::string sanitized_origin = sanitize_origin(raw_origin);
  const std::string new_name = fmt::format("{}{}{}", base, kSyncedMarker, sanitized_origin);
  if (sanitized_host == kUnknownHost || new_name.ends_with(fmt::format("{}{}", kSyncedMarker, kUnknownHost)))
    return std::unexpected(fmt::format(
        "Bucket '{}' hostname sanitizes to the unknown sentinel; refusing to sync it without provenance", source.id));
  // When sanitising changes nothing both names are equal, and a second lookup would only repeat
  // the first.
  if (new_name != legacy_name)
    if (auto r = try_name(new_name)) return std::move(*r);

  std::string device_name;
  // `taken` is set only when belongs_to refuses a bucket, which needs a device id, so `*device`
  // holds a value here. If sanitising changes nothing, base "win", origin "lap" and device "d2"
  // give "win-synced-from-lap-d2".
  if (taken) {
    device_name = fmt::format("{}-{}", new_name, sanitize_origin(*device));
    // The flag is cleared so that it reports on the device-specific name alone; left set, it would
    // turn a merely missing bucket into the error below.
    taken = false;
    if (auto r = try_name(device_name)) return std::move(*r);
    if (taken)
      return std::unexpected(fmt::format("Bucket '{}' has no destination of its own: '{}' and '{}' hold events of other devices",
                                         source.id, new_name, device_name));
  }

  // Older-scheme scan: buckets of this base recording an origin that
  // sanitises alike. Those recording this device come before unrecorded ones.
  auto listed = index.buckets();
  // The full listing is needed only once the exact names have failed. The pointers gathered from
  // it refer into the index's map, and no bucket is created while they are in use.
  if (!listed) return std::unexpected(fmt::format("Failed to list dest buckets for origin scan: {}", listed.error()));
  std::vector<const Bucket*> own, unrecorded;
  for (const auto& [id, b] : **listed) {
    if (bucket_base(id) != base) continue;
    const Json* v = data_member(b, kOriginKey);
    if (!v || !v->is_string() || sanitize_origin(v->get<std::string>()) != sanitized_origin) continue;
    if (!belongs_to(b, device)) continue;
    (device && recorded_device(b) ? own : unrecorded).push_back(&b);
  }
  // Buckets recording this device win outright: one of them beside two unrecorded ones resolves to
  // that one. With none of its own, the same two unrecorded ones are ambiguous and give an error.
  // Without a device id all matches count as unrecorded.
  const auto& candidates = own.empty() ? unrecorded : own;
  if (candidates.size() == 1) {
    TM_INFO(kTarget, "   \u21a9  Reusing legacy-named bucket '{}' for '{}'", candidates.front()->id, source.id);
    return *candidates.front();
  }
  if (candidates.size() > 1) {
    std::vector<std::string> ids;
    for (const Bucket* b : candidates) ids.push_back(b->id);
    return std::unexpected(fmt::format(
        "Cannot resolve destination for '{}': {} legacy-named buckets share sanitized origin '{}': {}; deduplicate manually",
        source.id, ids.size(), sanitized_origin, debug_list(ids)));
  }

  // `device_name` is filled only when another device holds one of the shared names, so the plain
  // name is used in the usual case.
  Bucket b = created_form(source, device_name.empty() ? new_name : device_name);
  // The origin is stored unsanitised although the bucket's name uses the sanitised form; the scan
  // above sanitises the stored value before comparing.
  b.data[std::string(kOriginKey)] = raw_origin;
  // The data is a copy of the source's and may already hold a device id. It is overwritten or
  // erased, so that the new bucket never records one that this call was not given.
  if (device)
    b.data[std::string(kOriginDeviceKey)] = *device;
  else
    b.data.erase(std::string(kOriginDeviceKey));
  return create_and_read_back(dest, std::move(b), index);
}

}  // namespace

TextResult<std::vector<Bucket>> select_buckets(const AccessMethod& source, const std::optional<std::string>& source_device_id,
                                               const std::optional<std::vector<std::string>>& filter) {
  auto listed = source.get_buckets();
  if (!listed) return std::unexpected(fmt::format("Failed to list buckets in {}: {}", source.debug_text(), listed.error()));
  const bool all = selects_all(filter);
  std::vector<Bucket> selected;
  // The order of the checks matters: a bucket that is already synced or not in the filter is
  // passed over before its hostname is looked at, so it cannot make the call fail.
  for (auto& [id, bucket] : *listed) {
    if (is_synced_bucket(id)) {
      TM_DEBUG(kTarget, " - Skipping already-synced bucket '{}'", id);
      continue;
    }
    if (!all && std::ranges::find(*filter, id) == filter->end()) continue;
    if (bucket.hostname == kUnknownHost) {
      if (!source_device_id)
        return std::unexpected(fmt::format(
            "Bucket '{}' has an unknown hostname/device ID and there is no source device ID to substitute; refusing "
            "to sync it without provenance",
            id));
      TM_WARN(kTarget, " ! Bucket hostname/device ID was invalid, setting to device ID/hostname");
      bucket.hostname = *source_device_id;
    }
    selected.push_back(std::move(bucket));
  }
  if (filter) {
    for (const auto& name : *filter) {
      if (name == "*") continue;
      if (std::ranges::none_of(selected, [&](const Bucket& b) { return b.id == name; }))
        // Normal for a bucket of only one side; the pass fails on a name
        // that no side has.
        TM_INFO(kTarget, " ! Bucket \"{}\" not found in source datastore", name);
    }
  }
  // An empty optional compares less than any time, which puts buckets without an end first.
  std::ranges::stable_sort(selected, [](const Bucket& a, const Bucket& b) { return a.metadata.end < b.metadata.end; });
  return selected;
}

// A failed listing is not remembered, so the next call asks again. After a success the returned
// pointer stays the same for the life of the index, while created() may change the map behind it.
TextResult<const BucketMap*> DestinationIndex::buckets() {
  if (!buckets_) {
    auto listed = destination_.get_buckets();
    if (!listed) return std::unexpected(listed.error());
    buckets_ = std::move(*listed);
  }
  return &*buckets_;
}

// Before the first listing there is nothing to update: a later buckets() call reads the
// destination afresh.
void DestinationIndex::created(const Bucket& bucket) {
  if (buckets_) (*buckets_)[bucket.id] = bucket;
}

// A push does not use `origin_device_id`.
TextResult<Bucket> resolve_destination(const Bucket& source, const AccessMethod& destination, bool push,
                                       const std::optional<std::string>& origin_device_id, DestinationIndex& index) {
  if (push) return resolve_push(source, destination, index);
  return resolve_pull(source, destination, origin_device_id, index);
}

}  // namespace tm_sync
