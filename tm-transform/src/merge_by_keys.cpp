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
    if (!v) continue;
    if (last_value && tm_models::json_equal(*v, *last_value)) {
      out.back().duration = out.back().duration.saturating_add(e.duration);
      continue;
    }
    out.push_back(std::move(e));
    last_value = lookup(out.back(), key);
  }
  return out;
}

std::vector<Event> merge_events_by_keys(std::vector<Event> events, const std::vector<std::string>& keys) {
  std::vector<Event> out;
  if (keys.empty()) return out;
  std::unordered_map<std::string, std::size_t> groups;
  std::string text;
  for (Event& e : events) {
    text.clear();
    bool complete = true;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Json* v = lookup(e, keys[k]);
      if (!v) {
        complete = false;
        break;
      }
      if (k > 0) text.push_back('.');
      tm_models::write_json(text, *v);
    }
    if (!complete) continue;
    auto [it, fresh] = groups.try_emplace(text, out.size());
    if (!fresh) {
      Event& g = out[it->second];
      g.duration = g.duration.saturating_add(e.duration);
      continue;
    }
    e.id.reset();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tm_transform
