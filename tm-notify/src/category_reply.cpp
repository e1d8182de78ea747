/*
 * Reads category times straight from a query reply, without building a JSON tree.
 * category_times_from_reply opens the outer array and hands one JsonReader down through result,
 * category_event and data_category to category_name, each consuming exactly its own value. Any
 * surprise on the way becomes NotTaken and ends as nullopt, so no partial result gets out. The
 * event seconds are summed by category name, and with_all then adds the "All" entry.
 */
#include "tm_notify/category_reply.hpp"

#include <initializer_list>
#include <string_view>

#include "tm_models/json_reader.hpp"

namespace tm_notify {
namespace {

using tm_models::JsonReader;

// Any reader error, and any form the direct reading does not take, ends it:
// the caller falls back to the general reading.
struct NotTaken {};

template <class T>
using Step = std::expected<T, NotTaken>;

// Drops the reader's own error and keeps only the fact of failure, since no message is passed on
// from here; a good value is moved out.
template <class T>
Step<T> take(JsonReader::Result<T> r) {
  if (!r) return std::unexpected(NotTaken{});
  return std::move(*r);
}

// The next key of a map as plain text, nullopt at the end; an escaped key
// is not taken (it might decode to one of ours).
Step<std::optional<std::string_view>> next_plain_key(JsonReader& r, bool& first) {
  auto key = take(r.next_raw_key(first));
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::optional<std::string_view>();
  if ((*key)->escaped) return std::unexpected(NotTaken{});
  return std::optional<std::string_view>((*key)->text);
}

// Only numbers: read_f64 takes them as the tree's get<double>() does.
Step<double> number(JsonReader& r) {
  auto c = r.peek_ws();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return std::unexpected(NotTaken{});
  return take(r.read_f64("a number"));
}

// A map whose members named in `names` are each read by `member(k)` (k
// their index), at most once; other members are checked and skipped.
template <class Member>
Step<void> plain_map(JsonReader& r, std::initializer_list<std::string_view> names, Member member) {
  auto c = r.peek_ws();
  if (!c || *c != '{') return std::unexpected(NotTaken{});
  auto shape = take(r.begin_map_only("a map"));
  if (!shape) return std::unexpected(shape.error());
  // The loop runs in a lambda called on the spot, so that every way out of it leads to the single
  // check and finish below.
  Step<void> body = [&]() -> Step<void> {
    bool first = true;
    // One bit for each name: with two names, index 0 sets bit 1 and index 1 sets bit 2. The list
    // must therefore stay shorter than the bits of an unsigned.
    unsigned seen = 0;
    for (;;) {
      auto key = next_plain_key(r, first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      std::size_t k = 0;
      for (std::string_view n : names) {
        if (n == **key) break;
        ++k;
      }
      // The search ran off the list, so the key is not one of ours; its value must still be
      // consumed before the next key can be read.
      if (k == names.size()) {
        if (!r.skip_value()) return std::unexpected(NotTaken{});
        continue;
      }
      if (seen & (1u << k)) return std::unexpected(NotTaken{});  // a repeated key
      seen |= 1u << k;
      // member must read exactly this value, or the next key would be looked for in the wrong
      // place.
      if (auto ok = member(k); !ok) return ok;
    }
  }();
  // After a failed body finish is not called, and the reader stands somewhere inside the map; it
  // must not be used to read on.
  if (!body || !r.finish(*shape, JsonReader::Result<bool>(true))) return std::unexpected(NotTaken{});
  return {};
}

// Takes a plain string as the name, or an array of strings as a path: ["Work","Programming"] gives
// "Work > Programming". Any other form is not taken.
Step<std::string> category_name(JsonReader& r) {
  std::string scratch;
  auto c = r.peek_ws();
  if (c && *c == '"') {
    auto s = take(r.read_string_view("a string", scratch));
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  }
  if (!c || *c != '[') return std::unexpected(NotTaken{});
  auto shape = take(r.begin_seq_only("a sequence"));
  if (!shape) return std::unexpected(shape.error());
  // Each element is copied because the view may rest on scratch, which the next element reuses.
  std::vector<std::string> texts;
  // This lambda keeps the reader's own error type because its result is handed to finish as it is.
  auto elements = [&]() -> JsonReader::Result<void> {
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto e = r.peek_ws();
      if (!e || *e != '"') return std::unexpected(r.invalid_type_here("a string"));
      auto s = r.read_string_view("a string", scratch);
      if (!s) return std::unexpected(s.error());
      texts.emplace_back(*s);
    }
  };
  auto read = elements();
  if (!read || !r.finish(*shape, std::move(read))) return std::unexpected(NotTaken{});
  // The views are made only once texts is complete; growing the vector moves its strings and could
  // leave earlier views dangling.
  std::vector<std::string_view> parts(texts.begin(), texts.end());
  return category_path_name(parts);
}

// The event's "$category" from its "data" map; other members are checked
// and skipped.
Step<std::string> data_category(JsonReader& r) {
  std::optional<std::string> name;
  auto read = plain_map(r, {"$category"}, [&](std::size_t) -> Step<void> {
    auto n = category_name(r);
    if (!n) return std::unexpected(n.error());
    name = std::move(*n);
    return {};
  });
  // A data map without "$category" is not taken, which differs from an empty path array, whose
  // name is "Unknown".
  if (!read || !name) return std::unexpected(NotTaken{});
  return std::move(*name);
}

// One merged event: its category's name and seconds.
Step<std::pair<std::string, double>> category_event(JsonReader& r) {
  std::optional<double> seconds;
  std::optional<std::string> name;
  // k follows the order of this list, 0 for "duration" and 1 for "data", whatever their order in
  // the text.
  auto read = plain_map(r, {"duration", "data"}, [&](std::size_t k) -> Step<void> {
    if (k == 0) {
      auto d = number(r);
      if (!d) return std::unexpected(d.error());
      seconds = *d;
      return {};
    }
    auto n = data_category(r);
    if (!n) return std::unexpected(n.error());
    name = std::move(*n);
    return {};
  });
  if (!read || !seconds || !name) return std::unexpected(NotTaken{});
  return std::pair{std::move(*name), *seconds};
}

// The result object: the map in event order, then "All".
Step<CategoryTimes> result(JsonReader& r) {
  CategoryTimes map;
  std::optional<double> total;
  // An empty "cat_events" array is a valid reply and leaves the map empty, so only this flag can
  // tell it from a missing member.
  bool seen_events = false;
  auto read = plain_map(r, {"duration", "cat_events"}, [&](std::size_t k) -> Step<void> {
    if (k == 0) {
      auto d = number(r);
      if (!d) return std::unexpected(d.error());
      total = *d;
      return {};
    }
    seen_events = true;
    auto e = r.peek_ws();
    if (!e || *e != '[') return std::unexpected(NotTaken{});
    auto events = take(r.begin_seq_only("a sequence"));
    if (!events) return std::unexpected(events.error());
    Step<void> each = [&]() -> Step<void> {
      bool first_event = true;
      for (;;) {
        auto more = take(r.next_element(first_event));
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto ev = category_event(r);
        if (!ev) return std::unexpected(ev.error());
        // Events with the same name add up: 60 and 30 seconds of "Work" give 90.
        map[ev->first] += ev->second;
      }
    }();
    if (!each || !r.finish(*events, JsonReader::Result<bool>(true))) return std::unexpected(NotTaken{});
    return {};
  });
  if (!read || !total || !seen_events) return std::unexpected(NotTaken{});
  // "All" is the reply's own duration here, not the sum of the events.
  return with_all(std::move(map), total);
}

}  // namespace

std::string category_path_name(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return "Unknown";
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The test is on the index and not on the text so far, so an empty first part still gets its
    // separator.
    if (i) name += " > ";
    name += parts[i];
  }
  return name;
}

CategoryTimes with_all(CategoryTimes by_name, std::optional<double> total) {
  // A given total replaces any entry already named "All".
  if (total) {
    by_name["All"] = *total;
  } else if (!by_name.empty()) {
    // The sum is finished before "All" is written, because indexing the map inside the loop could
    // insert into it while it is being walked.
    double sum = 0;
    for (const auto& [_, s] : by_name) sum += s;
    by_name["All"] = sum;
  }
  // Reached with an empty map only when there was no total either; callers thus find an "All"
  // entry in every case.
  if (by_name.empty()) by_name["All"] = 0;
  return by_name;
}

std::optional<CategoryTimes> category_times_from_reply(std::string_view body) {
  JsonReader r(body);
  auto c = r.peek_ws();
  if (!c || *c != '[') return std::nullopt;
  auto shape = r.begin_seq_only("a sequence");
  if (!shape) return std::nullopt;
  std::optional<CategoryTimes> map;
  Step<void> one = [&]() -> Step<void> {
    bool first = true;
    auto more = take(r.next_element(first));
    // An empty outer array holds no result and is not taken either.
    if (!more || !*more) return std::unexpected(NotTaken{});
    auto m = result(r);
    if (!m) return std::unexpected(m.error());
    map = std::move(*m);
    // Only one result: more go the general way.
    auto again = take(r.next_element(first));
    if (!again || *again) return std::unexpected(NotTaken{});
    return {};
  }();
  // map may already be filled when one of these checks fails, so it is returned only after all of
  // them have passed.
  if (!one || !r.finish(*shape, JsonReader::Result<bool>(true)) || !r.end()) return std::nullopt;
  return map;
}

}  // namespace tm_notify
