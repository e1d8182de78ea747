/*
 * Selects events by the value under one data key, compared as JSON or searched with a regex.
 * Predicates on the data make the decision, and the list functions hand them to keep_if, which
 * preserves input order.
 */
#include "tm_transform/keyvals.hpp"

#include <algorithm>

#include "tm_platform/log.hpp"

namespace tm_transform {

using tm_models::Event;
using tm_models::Json;

namespace {

// Returns a pointer into `data`, or null when it is not an object or lacks the key. A key holding
// JSON null still gives a non-null pointer.
const Json* lookup(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  const auto& obj = data.get_ref<const Json::object_t&>();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

bool equals_any(const Json& v, const std::vector<Json>& values) {
  return std::any_of(values.begin(), values.end(), [&](const Json& x) { return tm_models::json_equal(v, x); });
}

// Kept events are moved, not copied, out of the list.
template <class Keep>
std::vector<Event> keep_if(std::vector<Event> events, Keep keep) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (Event& e : events) {
    if (keep(e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

bool has_keyval(const Json& data, std::string_view key, const std::vector<Json>& values) {
  const Json* v = lookup(data, key);
  return v && equals_any(*v, values);
}

// Exact opposite of has_keyval, so a missing key or non-object data counts as lacking the value.
bool lacks_keyval(const Json& data, std::string_view key, const std::vector<Json>& values) {
  const Json* v = lookup(data, key);
  return !v || !equals_any(*v, values);
}

bool matches_keyval_regex(const Json& data, std::string_view key, const Regex& regex) {
  const Json* v = lookup(data, key);
  // Numbers and other non-strings are not converted to text; they simply fail to match.
  if (!v || !v->is_string()) return false;
  return matches_regex_value(v->get_ref<const std::string&>(), regex);
}

bool matches_regex_value(std::string_view value, const Regex& regex) {
  auto m = regex.search(value);
  // A failed search is logged and treated as no match, so filter_keyvals_regex drops that event.
  if (!m) {
    TM_WARN("tm_transform::filter_keyvals", "Failed to run regex: {}", m.error());
    return false;
  }
  return *m;
}

std::vector<Event> filter_keyvals(std::vector<Event> events, std::string_view key, const std::vector<Json>& values) {
  return keep_if(std::move(events), [&](const Event& e) { return has_keyval(e.data, key, values); });
}

std::vector<Event> exclude_keyvals(std::vector<Event> events, std::string_view key, const std::vector<Json>& values) {
  return keep_if(std::move(events), [&](const Event& e) { return lacks_keyval(e.data, key, values); });
}

std::vector<Event> filter_keyvals_regex(std::vector<Event> events, std::string_view key, const Regex& regex) {
  return keep_if(std::move(events), [&](const Event& e) { return matches_keyval_regex(e.data, key, regex); });
}

}  // namespace tm_transform
