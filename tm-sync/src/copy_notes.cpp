/*
 * Turns the record of unfinished bucket copies into JSON and back, and recognizes the warning
 * texts that speak of missing history. from_json and to_json mirror each other over one map keyed
 * by bucket id: an absent bound is written as null and read back as absent. The methods change
 * only the map in memory, so a caller has to write to_json's result out for a change to last.
 */
#include "copy_notes.hpp"

#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_sync {
namespace {

// A bound written as a timestamp text or null; false when it is neither.
bool read_bound(const tm_models::Json& entry, const char* name, std::optional<tm_models::Instant>& out) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto t = tm_models::parse_timestamp(it->get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

tm_models::Json bound_json(const std::optional<tm_models::Instant>& t) {
  if (!t) return nullptr;
  return tm_models::timestamp_text(*t);
}

}  // namespace

bool tells_missing_history(std::string_view warning) {
  // Matches fragments of warning texts, so rewording those warnings without these words makes this
  // return false.
  return warning.find("older history was not copied") != std::string_view::npos ||
         warning.find("is unfinished: source events") != std::string_view::npos;
}

CopyNotes CopyNotes::from_json(const tm_models::Json& value) {
  CopyNotes notes;
  if (!value.is_object()) return notes;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_object()) continue;
    UnfinishedCopy copy;
    // One unreadable bound drops the whole entry, since a bound lost on its own would read as "all
    // events" or "none stored yet".
    if (!read_bound(*it, "from", copy.from) || !read_bound(*it, "before", copy.before)) continue;
    notes.copies_.emplace(it.key(), copy);
  }
  return notes;
}

tm_models::Json CopyNotes::to_json() const {
  tm_models::Json out = tm_models::Json::object();
  for (const auto& [id, copy] : copies_) {
    tm_models::Json entry = tm_models::Json::object();
    entry["from"] = bound_json(copy.from);
    entry["before"] = bound_json(copy.before);
    out[id] = std::move(entry);
  }
  return out;
}

std::optional<UnfinishedCopy> CopyNotes::find(const std::string& bucket_id) const {
  auto it = copies_.find(bucket_id);
  if (it == copies_.end()) return std::nullopt;
  return it->second;
}

void CopyNotes::set(const std::string& bucket_id, UnfinishedCopy copy) { copies_[bucket_id] = copy; }

bool CopyNotes::clear(const std::string& bucket_id) { return copies_.erase(bucket_id) > 0; }

}  // namespace tm_sync
