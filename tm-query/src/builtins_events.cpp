#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include <unordered_map>

#include "builtins_impl.hpp"
#include "tm_models/compact_data.hpp"
#include "tm_models/number_text.hpp"
#include "tm_platform/log.hpp"
#include "tm_query/checks.hpp"
#include "tm_transform/flood.hpp"
#include "tm_transform/keyvals.hpp"
#include "tm_transform/merge_by_keys.hpp"
#include "tm_transform/periods.hpp"
#include "tm_transform/regex.hpp"
#include "tm_transform/split_url.hpp"
#include "tm_transform/subwatcher.hpp"

namespace tm_query::builtins {
namespace {

constexpr const char* kTarget = "tm_query::functions::qfunctions";

#define TRY_COUNT(n)                                                                \
  if (auto ok = validate_arg_count(args.size(), (n)); !ok) return std::unexpected(ok.error())
#define TRY_EVENTS(var, arg)                                    \
  auto var = expect_event_list(arg);                            \
  if (!var) return std::unexpected(std::move(var.error()))
// Checks the list without taking it apart (it is then args[...] itself).
#define TRY_EVENT_REFS(var, arg)                                \
  auto var = expect_event_list_ref(arg);                        \
  if (!var) return std::unexpected(std::move(var.error()))
#define TRY_STRING(var, arg)                                    \
  auto var = expect_string(arg);                                \
  if (!var) return std::unexpected(std::move(var.error()))

// Cut towards zero, saturating at the unsigned 64-bit range; NaN and
// negatives give 0.
std::uint64_t to_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The data of an event of either form: a full one's own, a compact one's
// parsed into `scratch`.
const tm_models::Json& data_of(const DataType& v, tm_models::Json& scratch) {
  if (v.is<tm_models::Event>()) return v.as_event().data;
  scratch = v.to_event().data;
  return scratch;
}

// The bounds of a checked event list, in order.
std::vector<tm_transform::EventBounds> bounds_of(const DataType::List& list) {
  std::vector<tm_transform::EventBounds> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back({list[i].event_timestamp(), list[i].event_duration(), i});
  return out;
}

// The items of a checked event list the test accepts, in order and each in
// the form it came in: compact events stay compact. `keep` sees a full
// event's data; `keep_compact` the value text under `key` of a compact one
// (nullopt when the key is absent), so its data is never parsed.
// Without `by_text`, compact events are parsed and given to `keep` too.
template <class Keep, class KeepCompact>
DataType keep_events(DataType::List& list, std::string_view key, Keep keep, KeepCompact keep_compact,
                     bool by_text = true) {
  std::string quoted;
  tm_models::write_json_string(quoted, key);
  DataType::List out;
  tm_models::Json scratch;
  for (auto& item : list) {
    const bool kept = by_text && item.is<tm_models::CompactEvent>()
                          ? keep_compact(tm_models::compact_member(
                                std::get<tm_models::CompactEvent>(item.value).data_text, quoted))
                          : keep(data_of(item, scratch));
    if (kept) out.push_back(std::move(item));
  }
  return DataType(std::move(out));
}

// The compact texts of the values a key is compared with, when each is a
// scalar whose text reads back as exactly it (always, unless a number is
// not finite): a compact value text then matches one of them exactly when
// its value is json_equal to that value. Lists (of any depth) are left to
// the parsed comparison.
class ValueTexts {
 public:
  static std::optional<ValueTexts> of(const std::vector<tm_models::Json>& values) {
    ValueTexts v;
    v.texts_.reserve(values.size());
    for (const auto& x : values) {
      if (x.is_structured()) return std::nullopt;
      std::string t = tm_models::to_json_text(x);
      auto back = tm_models::parse_json(t);
      if (!back || !tm_models::json_identical(*back, x)) return std::nullopt;
      v.any_zero_ = v.any_zero_ || has_zero(t);
      v.texts_.push_back(std::move(t));
    }
    return v;
  }
  bool matches(std::string_view text) const {
    for (const auto& t : texts_)
      if (t == text) return true;
    // Different texts are equal values only through a zero written 0.0
    // and -0.0 (compact_values_equal), so only then is more to check.
    if (!any_zero_ || !has_zero(text)) return false;
    return std::any_of(texts_.begin(), texts_.end(),
                       [&](const std::string& t) { return tm_models::compact_values_equal(text, t); });
  }

 private:
  static bool has_zero(std::string_view t) { return t.find("0.0") != std::string_view::npos; }
  std::vector<std::string> texts_;
  bool any_zero_ = false;
};

}  // namespace

// The sorts and the limit only move events: they work on the list itself,
// the order tm_transform's sorts give (stable), events in either form.
QueryResult sort_by_duration(Args args, Env, Ds) {
  TRY_COUNT(1);
  TRY_EVENT_REFS(events, args[0]);
  auto& list = args[0].as_list();
  std::stable_sort(list.begin(), list.end(),
                   [](const DataType& a, const DataType& b) { return a.event_duration() > b.event_duration(); });
  return std::move(args[0]);
}

QueryResult sort_by_timestamp(Args args, Env, Ds) {
  TRY_COUNT(1);
  TRY_EVENT_REFS(events, args[0]);
  auto& list = args[0].as_list();
  std::stable_sort(list.begin(), list.end(),
                   [](const DataType& a, const DataType& b) { return a.event_timestamp() < b.event_timestamp(); });
  return std::move(args[0]);
}

QueryResult limit_events(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENT_REFS(events, args[0]);
  auto n = expect_number(args[1]);
  if (!n) return std::unexpected(std::move(n.error()));
  auto& list = args[0].as_list();
  const std::uint64_t count = to_count(*n);
  if (count < list.size()) list.resize(static_cast<std::size_t>(count));
  return std::move(args[0]);
}

QueryResult flood(Args args, Env, Ds) {
  if (args.size() != 1 && args.size() != 2) return std::unexpected(validate_arg_count(args.size(), 2).error());
  TRY_EVENT_REFS(events, args[0]);
  tm_models::Span pulse = tm_models::Span::seconds(5);
  if (args.size() == 2) {
    auto p = expect_number(args[1]);
    if (!p) return std::unexpected(std::move(p.error()));
    const double n = std::round(*p * 1e9);  // halves away from zero
    if (!(*p >= 0) || std::fabs(n) > 9223372036854775808.0)
      return std::unexpected(invalid_params(fmt::format(
          "flood pulsetime must be a non-negative number of seconds (at most ~292 years), got {}", tm_models::f64_plain(*p))));
    // 2^63 passes the test above and saturates to the largest count.
    const std::int64_t ns =
        n >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
    pulse = tm_models::Span::from_nanos(ns);
  }
  // Only the bounds move and data is only compared, so compact events stay
  // compact (equal texts are equal data).
  auto& list = args[0].as_list();
  auto items = tm_transform::flood_items(bounds_of(list), pulse, [&](std::size_t a, std::size_t b) {
    return DataType::same_event_data(list[a], list[b]);
  });
  DataType::List out;
  out.reserve(items.size());
  for (const auto& it : items) {
    DataType& e = list[it.index];
    e.set_event_bounds(it.timestamp, it.duration);
    out.push_back(std::move(e));
  }
  return DataType(std::move(out));
}

QueryResult merge_events_by_keys(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENT_REFS(events, args[0]);
  auto keys = expect_string_list(args[1]);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (keys->empty()) return DataType(DataType::List{});
  // Grouped by the compact texts of the values joined with "." (what
  // tm_transform's merger does), read straight from a compact event's text:
  // its data is never parsed, and the event that starts a group stays in
  // the form it came in.
  std::vector<std::string> quoted(keys->size());
  for (std::size_t k = 0; k < keys->size(); ++k) tm_models::write_json_string(quoted[k], (*keys)[k]);
  std::unordered_map<std::string, std::size_t> groups;
  DataType::List out;
  std::string text;
  for (auto& item : args[0].as_list()) {
    text.clear();
    bool complete = true;
    if (auto* c = std::get_if<tm_models::CompactEvent>(&item.value)) {
      for (std::size_t k = 0; k < quoted.size() && complete; ++k) {
        auto v = tm_models::compact_member(c->data_text, quoted[k]);
        if (!v) complete = false;
        else {
          if (k > 0) text.push_back('.');
          text += *v;
        }
      }
    } else {
      const auto& data = item.as_event().data;
      for (std::size_t k = 0; k < keys->size() && complete; ++k) {
        auto it = data.is_object() ? data.find((*keys)[k]) : data.end();
        if (it == data.end()) complete = false;
        else {
          if (k > 0) text.push_back('.');
          tm_models::write_json(text, *it);
        }
      }
    }
    if (!complete) continue;
    auto [it, fresh] = groups.try_emplace(text, out.size());
    if (!fresh) {
      DataType& g = out[it->second];
      g.set_event_bounds(g.event_timestamp(), g.event_duration().saturating_add(item.event_duration()));
      continue;
    }
    if (auto* c = std::get_if<tm_models::CompactEvent>(&item.value)) c->id.reset();
    else std::get<tm_models::Event>(item.value).id.reset();
    out.push_back(std::move(item));
  }
  return DataType(std::move(out));
}

QueryResult merge_subwatcher_fields(Args args, Env, Ds) {
  if (args.size() != 3 && args.size() != 4)
    return std::unexpected(invalid_params(fmt::format("Expected 3 or 4 parameters in function, got {}", args.size())));
  TRY_EVENTS(base, args[0]);
  TRY_EVENTS(sub, args[1]);
  auto fields = expect_string_list(args[2]);
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::string conflict = "base_wins";
  if (args.size() == 4) {
    TRY_STRING(c, args[3]);
    conflict = std::move(*c);
  }
  auto merged = tm_transform::merge_subwatcher_fields(std::move(*base), std::move(*sub), *fields, conflict);
  if (!merged) return std::unexpected(invalid_params(std::move(merged.error())));
  return event_list(std::move(*merged));
}

QueryResult chunk_events_by_key(Args args, Env, Ds) {
  // The flag is spent by the first call, whatever its arguments and whether
  // or not warnings pass at that moment.
  static std::once_flag warned;
  std::call_once(warned, [] {
    TM_WARN(kTarget,
            "chunk_events_by_key is deprecated and will be removed. There is no drop-in replacement: "
            "merge_events_by_keys merges all events with the same value (also across gaps).");
  });
  TRY_COUNT(2);
  TRY_EVENTS(events, args[0]);
  TRY_STRING(key, args[1]);
  return event_list(tm_transform::chunk_events_by_key(std::move(*events), *key));
}

QueryResult exclude_keyvals(Args args, Env, Ds) {
  TRY_COUNT(3);
  TRY_EVENT_REFS(events, args[0]);
  TRY_STRING(key, args[1]);
  auto values = expect_value_list(args[2]);
  if (!values) return std::unexpected(std::move(values.error()));
  auto full = [&](const tm_models::Json& data) { return tm_transform::lacks_keyval(data, *key, *values); };
  auto texts = ValueTexts::of(*values);
  auto& list = args[0].as_list();
  if (!texts) return keep_events(list, *key, full, [](std::optional<std::string_view>) { return false; }, false);
  return keep_events(list, *key, full,
                     [&](std::optional<std::string_view> v) { return !v || !texts->matches(*v); });
}

QueryResult filter_keyvals(Args args, Env, Ds) {
  TRY_COUNT(3);
  TRY_EVENT_REFS(events, args[0]);
  TRY_STRING(key, args[1]);
  auto values = expect_value_list(args[2]);
  if (!values) return std::unexpected(std::move(values.error()));
  auto full = [&](const tm_models::Json& data) { return tm_transform::has_keyval(data, *key, *values); };
  auto texts = ValueTexts::of(*values);
  auto& list = args[0].as_list();
  if (!texts) return keep_events(list, *key, full, [](std::optional<std::string_view>) { return false; }, false);
  return keep_events(list, *key, full,
                     [&](std::optional<std::string_view> v) { return v && texts->matches(*v); });
}

QueryResult filter_keyvals_regex(Args args, Env, Ds) {
  TRY_COUNT(3);
  TRY_EVENT_REFS(events, args[0]);
  TRY_STRING(key, args[1]);
  TRY_STRING(pattern, args[2]);
  // Compiled afresh on every call; every search has the step limit.
  auto regex = tm_transform::Regex::compile(*pattern);
  if (!regex)
    return std::unexpected(QueryError::make(
        QueryErrorKind::RegexCompileError,
        fmt::format("Failed to compile regex string '{}': {}", *pattern, regex.error().to_string())));
  std::string decoded;
  return keep_events(
      args[0].as_list(), *key,
      [&](const tm_models::Json& data) { return tm_transform::matches_keyval_regex(data, *key, **regex); },
      [&](std::optional<std::string_view> v) {
        if (!v) return false;
        if (auto plain = tm_models::compact_plain_string(*v)) return tm_transform::matches_regex_value(*plain, **regex);
        if (!tm_models::compact_string_value(*v, decoded)) return false;
        return tm_transform::matches_regex_value(decoded, **regex);
      });
}

QueryResult filter_period_intersect(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENT_REFS(events, args[0]);
  TRY_EVENT_REFS(filter, args[1]);
  // Pieces are copies of their event with new bounds, in the event's form.
  const auto& list = args[0].as_list();
  auto pieces = tm_transform::intersect_bounds(bounds_of(list), bounds_of(args[1].as_list()));
  DataType::List out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) {
    DataType& p = out.emplace_back(list[piece.index]);
    p.set_event_bounds(piece.timestamp, piece.duration);
  }
  return DataType(std::move(out));
}

QueryResult split_url_events(Args args, Env, Ds) {
  TRY_COUNT(1);
  TRY_EVENTS(events, args[0]);
  for (auto& e : *events) tm_transform::split_url_event(e);
  return event_list(std::move(*events));
}

QueryResult concat(Args args, Env, Ds) {
  std::vector<tm_models::Event> out;
  for (auto& arg : args) {
    TRY_EVENTS(events, arg);
    if (out.empty()) {
      out = std::move(*events);
    } else {
      out.reserve(out.size() + events->size());
      for (auto& e : *events) out.push_back(std::move(e));
    }
  }
  return event_list(std::move(out));
}

QueryResult period_union(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENTS(a, args[0]);
  TRY_EVENTS(b, args[1]);
  return event_list(tm_transform::period_union(*a, *b));
}

QueryResult union_no_overlap(Args args, Env, Ds) {
  TRY_COUNT(2);
  TRY_EVENTS(a, args[0]);
  TRY_EVENTS(b, args[1]);
  return event_list(tm_transform::union_no_overlap(std::move(*a), std::move(*b)));
}

}  // namespace tm_query::builtins
