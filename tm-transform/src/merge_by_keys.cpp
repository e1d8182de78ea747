/*
 * Collapses events that share key values, adding up their durations. One function joins
 * neighbouring events with equal values for a single key; the other groups by several keys across
 * the whole list, feeding a merger one event at a time. In both, an event that lacks a needed key
 * is dropped.
 */
#include "tm_transform/merge_by_keys.hpp"

#include <unordered_map>

#include "tm_models/json.hpp"

namespace tm_transform {

using tm_models::Event;
using tm_models::Json;

namespace {

const Json* lookup(const Event& e, const std::string& key) {
  if (!e.data.is_object()) return nullptr;
  const auto& obj = e.data.get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<Event> chunk_events_by_key(std::vector<Event> events, std::string_view key_view) {
  const std::string key(key_view);
  std::vector<Event> out;
  const Json* last_value = nullptr;  // points into out.back().data
  for (Event& e : events) {
    const Json* v = lookup(e, key);
    // A skipped event does not end the run: values A, none, A still give one event.
    if (!v) continue;
    if (last_value && tm_models::json_equal(*v, *last_value)) {
      out.back().duration = out.back().duration.saturating_add(e.duration);
      continue;
    }
    out.push_back(std::move(e));
    // The push may relocate the stored events, so the pointer is taken again from the new last
    // element.
    last_value = lookup(out.back(), key);
  }
  return out;
}

void KeyMerger::add(Event e) {
  if (keys_.empty()) return;
  text_.clear();
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    const Json* v = lookup(e, keys_[k]);
    if (!v) return;
    if (k > 0) text_.push_back('.');
    tm_models::write_json(text_, *v);
  }
  // The map holds an index, which stays valid while out_ grows.
  auto [it, fresh] = groups_.try_emplace(text_, out_.size());
  if (!fresh) {
    Event& g = out_[it->second];
    g.duration = g.duration.saturating_add(e.duration);
    return;
  }
  e.id.reset();
  out_.push_back(std::move(e));
}

std::vector<Event> merge_events_by_keys(std::vector<Event> events, const std::vector<std::string>& keys) {
  KeyMerger merger(keys);
  for (Event& e : events) merger.add(std::move(e));
  return merger.take();
}

}  // namespace tm_transform
