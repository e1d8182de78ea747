/*
 * Assigns category paths or tag lists to events by testing rules against the string values in
 * their data. Category rules are ranked once per call, so the first candidate that matches wins,
 * and events with identical data text share one evaluation through a memo. The work exists in two
 * forms, over parsed JSON and over compact JSON text; a change to the matching in one must be
 * mirrored in the other. Compiled patterns come from a locked, process-wide cache.
 */
#include "tm_transform/classify.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <memory_resource>
#include <mutex>
#include <unordered_map>

#include "tm_models/compact_data.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_transform {

using tm_models::Event;
using tm_models::Json;

namespace {

// Eviction past this bound drops only the cache's reference; a rule holding the shared_ptr keeps
// its pattern alive.
constexpr std::size_t kCacheCapacity = 512;

// Least-recently-used map from final pattern text to compiled pattern. The
// front of the list is the most recently used entry.
class PatternCache {
 public:
  // The lock is held during compilation, so threads asking for the same new pattern compile it
  // once while other callers wait. A failure is returned but not stored, so a bad pattern is
  // compiled anew on the next request.
  std::expected<std::shared_ptr<const Regex>, RegexError> get(const std::string& text) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {
      // Splicing relinks the node without moving it, which keeps the iterator stored in index_
      // valid.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    auto compiled = Regex::compile(text);
    if (!compiled) return std::unexpected(compiled.error());
    if (order_.size() >= kCacheCapacity) {
      // The index entry must go first, because its key is read from the list node that pop_back
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(text, *compiled);
    index_.emplace(text, order_.begin());
    return *compiled;
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Regex>>;
  std::mutex mu_;
  std::list<Entry> order_;
  // Holds iterators into order_, so both containers must change together under mu_.
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

PatternCache& cache() {
  static PatternCache* c = new PatternCache();  // lives until the process ends
  return *c;
}

// Data that is not an object reads as an empty one, so callers need no separate check and simply
// find nothing.
const Json::object_t& object_of(const Json& data) {
  static const Json::object_t empty;
  return data.is_object() ? data.get_ref<const Json::object_t&>() : empty;
}

// The string values of a data object in key order, those that are valid
// UTF-8 (others could never match).
void string_values(const Json& data, std::vector<std::string_view>& out) {
  // The views point into `data` and hold only until it is changed or destroyed.
  out.clear();
  for (const auto& [k, v] : object_of(data)) {
    if (!v.is_string()) continue;
    const auto& s = v.get_ref<const std::string&>();
    if (tm_platform::is_valid_utf8(s)) out.emplace_back(s);
  }
}

// A search that ends in an error, such as reaching the step limit, counts as no match.
bool search_ok(const Regex& re, std::string_view text) { return re.search(text).value_or(false); }

// Tests a rule, using the pre-built string values for rules without keys.
bool rule_matches(const Rule& rule, const Json& data, const std::vector<std::string_view>& values) {
  const RegexRule* r = rule.regex_rule();
  // Without this test an empty pattern would match every string.
  if (!r || r->empty_pattern) return false;
  if (r->select_keys) return r->matches(data);
  for (std::string_view s : values) {
    if (r->regex->search_valid_utf8(s).value_or(false)) return true;
  }
  return false;
}

// True when at least one rule searches every string value. When false, callers skip collecting the
// values, since no rule would read them.
template <class Entry>
bool needs_all_values(const std::vector<Entry>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const Entry& e) {
    const RegexRule* r = e.rule.regex_rule();
    return r && !r->empty_pattern && !r->select_keys;
  });
}

Json path_value(const std::vector<std::string>& path) {
  Json a = Json::array();
  for (const auto& p : path) a.push_back(p);
  return a;
}

}  // namespace

std::expected<RegexRule, RegexError> RegexRule::create(std::string_view pattern, bool ignore_case,
                                                       std::optional<std::vector<std::string>> select_keys) {
  // An absent list means "search all strings", while a present but empty one could never match, so
  // it is refused.
  if (select_keys && select_keys->empty()) return std::unexpected(RegexError::general(0, "select_keys must not be empty"));
  // The flag becomes part of the cache key, so "abc" and "(?i)abc" are separate entries.
  std::string text = ignore_case ? "(?i)" : "";
  text += pattern;
  auto compiled = cache().get(text);
  if (!compiled) return std::unexpected(compiled.error());
  RegexRule r;
  r.select_keys = std::move(select_keys);
  r.regex = std::move(*compiled);
  // Judged on the bare pattern, because with ignore_case the final text is "(?i)" and no longer
  // empty.
  r.empty_pattern = pattern.empty();
  return r;
}

bool RegexRule::matches(const Json& data) const {
  // The null check covers a default-constructed rule that did not go through create().
  if (empty_pattern || !regex) return false;
  const auto& obj = object_of(data);
  if (select_keys) {
    for (const auto& key : *select_keys) {
      auto it = obj.find(key);
      if (it == obj.end() || !it->second.is_string()) continue;
      if (search_ok(*regex, it->second.get_ref<const std::string&>())) return true;
    }
    return false;
  }
  for (const auto& [k, v] : obj) {
    if (v.is_string() && search_ok(*regex, v.get_ref<const std::string&>())) return true;
  }
  return false;
}

namespace {

// A rule that may win, with its index in the rule list; the index also breaks ties.
struct Candidate {
  std::int64_t rank;
  std::size_t position;
};

// The entries that can win, best first: highest rank, then the later entry.
std::vector<Candidate> ranked_candidates(const std::vector<CategoryRule>& rules) {
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    if (r.category.empty()) continue;
    // Without an explicit priority the depth decides: a path of three names ranks 30, so it beats
    // a priority of 25 and loses to 35. The cap keeps the multiplication by ten within 64 bits.
    const std::int64_t depth_rank =
        static_cast<std::int64_t>(std::min<std::size_t>(r.category.size(), INT64_MAX / 10)) * 10;
    candidates.push_back({r.priority.value_or(depth_rank), i});
  }
  // Positions are distinct, so no two candidates compare equal and the unstable sort still gives
  // one fixed order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.position > b.position;
  });
  return candidates;
}

// The string members of one compact data text, in key order: each key as
// written (quoted) and its value decoded.
class CompactStrings {
 public:
  // Values that need decoding are stored in decoded_ and viewed there. Keep `text` unchanged while
  // the members are in use; the next read() discards them all.
  void read(std::string_view text) {
    members_.clear();
    decoded_.clear();
    tm_models::CompactMembers it(text);
    while (auto m = it.next()) {
      if (auto plain = tm_models::compact_plain_string(m->value)) {
        members_.emplace_back(m->key, *plain);
        continue;
      }
      std::string s;
      if (!tm_models::compact_string_value(m->value, s)) continue;
      decoded_.push_back(std::move(s));
      members_.emplace_back(m->key, decoded_.back());
    }
  }
  // Compares keys in their quoted, written form, so the caller must encode the key as JSON first.
  // The scan is linear.
  std::optional<std::string_view> find(std::string_view quoted_key) const {
    for (const auto& [k, v] : members_)
      if (k == quoted_key) return v;
    return std::nullopt;
  }
  // The values that are valid UTF-8, in key order.
  void valid_values(std::vector<std::string_view>& out) const {
    out.clear();
    for (const auto& [k, v] : members_)
      if (tm_platform::is_valid_utf8(v)) out.push_back(v);
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> members_;
  // A vector would move its strings when growing, and the characters of short strings move with
  // them, leaving the views in members_ dangling.
  std::deque<std::string> decoded_;  // stable addresses for the views
};

// rule_matches for a compact data text's strings.
bool rule_matches_compact(const Rule& rule, const CompactStrings& strings, const std::vector<std::string_view>& values,
                          std::string& scratch) {
  const RegexRule* r = rule.regex_rule();
  if (!r || r->empty_pattern) return false;
  if (r->select_keys) {
    for (const auto& key : *r->select_keys) {
      // The rule holds a plain key, so it is written as JSON text before the lookup; the buffer is
      // reused between keys.
      scratch.clear();
      tm_models::write_json_string(scratch, key);
      auto v = strings.find(scratch);
      if (v && search_ok(*r->regex, *v)) return true;
    }
    return false;
  }
  for (std::string_view s : values) {
    if (r->regex->search_valid_utf8(s).value_or(false)) return true;
  }
  return false;
}

}  // namespace

std::vector<Event> categorize(std::vector<Event> events, const std::vector<CategoryRule>& rules) {
  const std::vector<Candidate> candidates = ranked_candidates(rules);
  std::vector<Json> paths;
  paths.reserve(candidates.size() + 1);
  for (const auto& c : candidates) paths.push_back(path_value(rules[c.position].category));
  // Paths run parallel to the candidates with the fallback last, so a candidate's index is also
  // its path's index.
  const std::size_t uncategorized = paths.size();
  paths.push_back(path_value({"Uncategorized"}));

  const bool all_values = needs_all_values(rules);
  // Memo keys live in one arena for the call instead of one allocation each.
  std::pmr::monotonic_buffer_resource arena;
  // Maps a data text to an index into `paths`. The keys must view arena memory, because `text` is
  // overwritten for each event.
  std::unordered_map<std::string_view, std::size_t> memo;
  memo.reserve(events.size());
  std::vector<std::string_view> values;
  std::string text;
  for (Event& e : events) {
    text.clear();
    tm_models::write_json(text, e.data);
    auto it = memo.find(text);
    if (it == memo.end()) {
      // The extra byte keeps the request above zero bytes even for an empty text.
      char* key = static_cast<char*>(arena.allocate(text.size() + 1, 1));
      std::memcpy(key, text.data(), text.size());
      // Starts at the fallback; the first matching candidate replaces it and ends the search,
      // which is right only because candidates are sorted best first.
      it = memo.emplace(std::string_view(key, text.size()), uncategorized).first;
      if (all_values) string_values(e.data, values);
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (rule_matches(rules[candidates[c].position].rule, e.data, values)) {
          it->second = c;
          break;
        }
      }
    }
    // Any other kind of data is replaced by an object, losing its value, so that the member can be
    // stored.
    if (!e.data.is_object()) e.data = Json::object();
    e.data["$category"] = paths[it->second];
  }
  return events;
}

// Follows categorize, but uses the data text itself as the memo key and so needs no serialising
// for the lookup. Equal data spelled differently would only cost a second evaluation.
std::vector<tm_models::CompactEvent> categorize_compact(std::vector<tm_models::CompactEvent> events,
                                                        const std::vector<CategoryRule>& rules) {
  const std::vector<Candidate> candidates = ranked_candidates(rules);
  // Category paths already encoded as JSON, once per candidate instead of once per event.
  std::vector<std::string> paths;
  paths.reserve(candidates.size() + 1);
  for (const auto& c : candidates) paths.push_back(tm_models::to_json_text(path_value(rules[c.position].category)));
  const std::size_t uncategorized = paths.size();
  paths.push_back(tm_models::to_json_text(path_value({"Uncategorized"})));

  const bool all_values = needs_all_values(rules);
  std::pmr::monotonic_buffer_resource arena;
  std::unordered_map<std::string_view, std::size_t> memo;
  memo.reserve(events.size());
  CompactStrings strings;
  std::vector<std::string_view> values;
  std::string scratch;
  for (auto& e : events) {
    auto it = memo.find(e.data_text);
    if (it == memo.end()) {
      char* key = static_cast<char*>(arena.allocate(e.data_text.size() + 1, 1));
      // The copy is needed because this event's data_text is replaced at the end of the iteration
      // while the memo entry lives on.
      std::memcpy(key, e.data_text.data(), e.data_text.size());
      it = memo.emplace(std::string_view(key, e.data_text.size()), uncategorized).first;
      strings.read(e.data_text);
      if (all_values) strings.valid_values(values);
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (rule_matches_compact(rules[candidates[c].position].rule, strings, values, scratch)) {
          it->second = c;
          break;
        }
      }
    }
    e.data_text = tm_models::compact_with_member(e.data_text, "$category", paths[it->second]);
  }
  return events;
}

// Every matching rule contributes, unlike in categorize: rules yielding "b", "a" and "b" give
// ["a","b"]. An event that matches nothing gets an empty array, replacing any earlier "$tags".
std::vector<Event> tag(std::vector<Event> events, const std::vector<TagRule>& rules) {
  const bool all_values = needs_all_values(rules);
  std::vector<std::string_view> values;
  std::vector<const std::string*> tags;
  for (Event& e : events) {
    if (all_values) string_values(e.data, values);
    tags.clear();
    for (const auto& r : rules) {
      if (rule_matches(r.rule, e.data, values)) tags.push_back(&r.tag);
    }
    // Sorting brings equal tags together, which std::unique needs to remove all duplicates.
    std::sort(tags.begin(), tags.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    tags.erase(std::unique(tags.begin(), tags.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
               tags.end());
    Json arr = Json::array();
    for (const std::string* t : tags) arr.push_back(*t);
    if (!e.data.is_object()) e.data = Json::object();
    e.data["$tags"] = std::move(arr);
  }
  return events;
}

}  // namespace tm_transform
