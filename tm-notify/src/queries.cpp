// The activity check and the day's category times against the server.
#include "tm_notify/queries.hpp"

#include <mutex>

#include "tm_client/blocking.hpp"
#include "tm_notify/category_reply.hpp"
#include "tm_notify/settings.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";
constexpr std::int64_t kActivityWindowSeconds = 180;
// A strict limit: 10.0 seconds within the window is not yet active, 10.1 is.
constexpr double kActiveAboveSeconds = 10.0;

}  // namespace

// Gathers what a query text depends on, which is also what query_category_times compares before it
// reuses a body. The two checks differ in outcome: a host that cannot be used fails the call,
// because the bucket names are made from it, while a pattern that cannot be quoted is dropped and
// the query runs without one.
std::expected<ProgramInputs, Error> program_inputs(ServerLink& server, std::string_view host) {
  if (!is_query_host(host)) {
    TM_WARN(kTarget, "Host name {} cannot stand in a query (only A-Z, a-z, 0-9, '.', '_' and '-')",
            tm_models::debug_quoted(host));
    return std::unexpected(Error{"Host name " + tm_models::debug_quoted(host) + " cannot be used in a query", {}});
  }
  std::optional<std::string> pattern = server.fetch_always_active_pattern();
  if (pattern && !tm_client::can_quote(*pattern)) {
    TM_WARN(kTarget, "Ignoring always_active_pattern: it ends in a backslash, which a query text cannot quote");
    pattern.reset();
  }
  return ProgramInputs{std::string(host), std::move(pattern), server.category_rules()};
}

namespace {

// The part both programs share. The tails added to it read the variable `events`, so this text has
// to define it.
std::string head(const ProgramInputs& in) {
  return tm_client::canonical_desktop_query("tm-watcher-window_" + in.host, "tm-watcher-afk_" + in.host, in.pattern,
                                            in.rules);
}

// category_times_from_result looks up "duration" and "cat_events" by these names, so the text and
// that reader must change together.
constexpr std::string_view kCategoryTail =
    "\nduration = sum_durations(events);\n"
    "cat_events = sort_by_duration(merge_events_by_keys(events, [\"$category\"]));\n"
    "RETURN = {\"duration\": duration, \"cat_events\": cat_events};";

std::string category_text(const ProgramInputs& in) {
  std::string text = head(in);
  text += kCategoryTail;
  return text;
}

std::expected<tm_models::Json, Error> first_result(const ServerLink& server, std::string_view program,
                                                  const tm_models::TimeInterval& period) {
  auto c = server.client();
  if (!c) return std::unexpected(c.error());
  auto results = (*c)->query(program, {period});
  if (!results) return std::unexpected(Error{results.error().to_string(), {}});
  // One period is sent, so the first result is the answer; an empty list has to be caught before
  // front() is called.
  if (results->empty()) return std::unexpected(Error{"No query results", {}});
  return std::move(results->front());
}

// The category program's answer to `body`: read straight from the reply's
// text when it has the usual form, else as any reply (the same map, or the
// same error).
std::expected<CategoryTimes, Error> category_times(const ServerLink& server, std::string body) {
  auto c = server.client();
  if (!c) return std::unexpected(c.error());
  auto reply = (*c)->query_reply(std::move(body));
  if (!reply) return std::unexpected(Error{reply.error().to_string(), {}});
  if (auto direct = category_times_from_reply(*reply)) return std::move(*direct);
  // Parses the reply already received, so the fallback costs no second request.
  auto results = tm_client::read_query_reply((*c)->client().api_url({"query"}), *reply);
  if (!results) return std::unexpected(Error{results.error().to_string(), {}});
  if (results->empty()) return std::unexpected(Error{"No query results", {}});
  return category_times_from_result(results->front());
}

// Integers are accepted and widened, so 5 becomes 5.0; a string such as "5" is not a number here.
std::optional<double> number(const tm_models::Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

}  // namespace

// The host is put into the query text as it stands, so the check lists what is allowed rather than
// what is not. "desk-01.lan" passes; an empty name, a space, a quote or a byte of a non-ASCII
// letter does not.
bool is_query_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, Error> activity_program(ServerLink& server, std::string_view host) {
  auto in = program_inputs(server, host);
  if (!in) return std::unexpected(in.error());
  return head(*in) + "\nduration = sum_durations(events);\nRETURN = {\"duration\": duration};";
}

std::expected<std::string, Error> category_program(ServerLink& server, std::string_view host) {
  auto in = program_inputs(server, host);
  if (!in) return std::unexpected(in.error());
  return category_text(*in);
}

// Keeps "not active" apart from "cannot tell": a missing or non-numeric duration gives nullopt,
// and the callers in the periodic jobs skip their notice for either, with different log lines.
std::optional<bool> activity_from_result(const tm_models::Json& result) {
  if (result.is_object()) {
    auto it = result.find("duration");
    if (it != result.end()) {
      if (auto d = number(*it)) {
        const bool active = *d > kActiveAboveSeconds;
        TM_DEBUG(kTarget, "Activity check: {:.1f}s in last 3 minutes (active: {})", *d, active);
        return active;
      }
    }
  }
  TM_WARN(kTarget, "No duration in query result, can't determine activity status");
  return std::nullopt;
}

// Reads a parsed reply leniently: an event without a numeric duration or without a $category is
// passed over, and the rest still count. The overall duration is read separately and handed to
// with_all, empty if it is missing or not a number.
CategoryTimes category_times_from_result(const tm_models::Json& r) {
  CategoryTimes map;
  if (r.is_object()) {
    auto events = r.find("cat_events");
    if (events != r.end() && events->is_array()) {
      for (const auto& e : *events) {
        if (!e.is_object()) continue;
        const tm_models::Json* category = nullptr;
        if (auto data = e.find("data"); data != e.end() && data->is_object()) {
          if (auto c = data->find("$category"); c != data->end()) category = &*c;
        }
        auto d = e.find("duration");
        if (d == e.end()) continue;
        auto seconds = number(*d);
        if (!seconds || !category) continue;
        std::string name;
        if (category->is_string()) {
          name = category->get<std::string>();
        } else if (category->is_array()) {
          // A category given as an array is a path; parts that are not strings are left out before
          // the names are joined.
          std::vector<std::string_view> parts;
          for (const auto& part : *category) {
            if (part.is_string()) parts.push_back(part.get_ref<const std::string&>());
          }
          name = category_path_name(parts);
        } else {
          name = "Unknown";
        }
        // Adds rather than assigns, since different events can end up with one name: two with a
        // category of another type, of 30 and 45 seconds, make 75 for "Unknown".
        map[name] += *seconds;
      }
    }
  }
  std::optional<double> total;
  if (r.is_object()) {
    if (auto d = r.find("duration"); d != r.end()) total = number(*d);
  }
  return with_all(std::move(map), total);
}

// Derives the requested view from the full paths. The last case keeps every path and also adds its
// time to each of its ancestors, so the entries overlap and their sum exceeds the real total.
CategoryTimes at_level(const CategoryTimes& paths, CategoryLevel level) {
  if (level == CategoryLevel::Paths) return paths;
  if (level == CategoryLevel::TopLevel) return top_level_totals(paths);
  CategoryTimes out;
  for (const auto& [name, seconds] : paths) {
    // "All" is carried over unchanged; it stands for the whole, so it is neither split nor added
    // to.
    if (name == "All") {
      out["All"] = seconds;
      continue;
    }
    out[name] += seconds;
    auto parts = split_category_name(name);
    std::string prefix;
    // Stops before the last part, because the full name was counted above and would be doubled.
    // For "Work > Code > Review" with 60 seconds, "Work" and "Work > Code" get 60 each; if "Work"
    // also has 20 of its own, it ends at 80.
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      prefix += (k ? " > " : "") + parts[k];
      out[prefix] += seconds;
    }
  }
  return out;
}

CategoryQueries::CategoryQueries(ServerLink& server, Clock clock, tm_platform::TimeZone zone)
    : server_(server), clock_(std::move(clock)), zone_(std::move(zone)) {}

std::expected<std::optional<bool>, Error> CategoryQueries::check_recent_activity(std::string_view host) {
  // Checked first because building the program already asks the server link for the pattern and
  // the rules.
  if (auto c = server_.client(); !c) return std::unexpected(c.error());
  auto program = activity_program(server_, host);
  if (!program) return std::unexpected(program.error());
  const tm_models::Instant now = clock_();
  // Covers the three minutes up to now: at 12:00:00 it starts at 11:57:00.
  const tm_models::TimeInterval period{now.saturating_sub(tm_models::Span::seconds(kActivityWindowSeconds)), now};
  auto result = first_result(server_, *program, period);
  if (!result) return std::unexpected(result.error());
  return activity_from_result(*result);
}

std::expected<CategoryTimes, Error> CategoryQueries::query_category_times(std::optional<tm_models::Instant> moment) {
  if (auto c = server_.client(); !c) return std::unexpected(c.error());
  auto host = server_.hostname();
  if (!host) return std::unexpected(host.error());
  // The moment serves to choose a day, and the query covers that whole day, not just the part up
  // to the moment.
  const tm_models::Instant at = moment.value_or(clock_());
  auto range = day_range(notifier_day(at, zone_), zone_);
  if (!range) return std::unexpected(range.error());
  auto in = program_inputs(server_, *host);
  if (!in) return std::unexpected(in.error());
  const tm_models::TimeInterval period{range->start, range->end};
  // The same settings and day as last time make the same body: it is kept
  // rather than written again for every query.
  std::string body;
  {
    std::lock_guard lock(body_mu_);
    // Both must match: a changed rule or pattern alters the inputs, and a new day alters the
    // period.
    if (last_body_ && last_body_->inputs == *in && last_body_->period == period) body = last_body_->body;
  }
  // Empty means there was nothing to reuse. The text is built without the lock, so two threads may
  // both build one; the later store simply replaces the other.
  if (body.empty()) {
    body = tm_client::query_body(category_text(*in), {period});
    std::lock_guard lock(body_mu_);
    last_body_ = LastBody{std::move(*in), period, body};
  }
  return category_times(server_, std::move(body));
}

// Answers from the cache when it can and otherwise asks the server. Entries hold full paths and
// the level is applied on the way out, so one query serves every level. No lock is held during the
// query, so a slow server does not block readers of the cache, though two callers that miss
// together may both ask. Failures are returned and not stored.
std::expected<CategoryTimes, Error> CategoryQueries::category_durations(std::optional<tm_models::Instant> moment,
                                                                        CategoryLevel level) {
  // An age of 9.9 seconds counts as 9. The age can be negative when another thread stored the
  // entry after this caller read the clock; that counts as fresh.
  auto fresh = [&](const Entry& e, tm_models::Instant now) {
    // Whole seconds, toward zero, of the signed difference.
    return static_cast<std::int64_t>(now.since(e.stored_at).total_nanos() / 1'000'000'000) < kFreshSeconds;
  };
  // The notifier day belongs to the key, so that an answer stored just
  // before 04:00 is never served as the new day's.
  const tm_models::Instant asked_at = clock_();
  // An absent moment stays absent in the key, so repeated calls for the current time share one
  // entry until the day changes, instead of making one per call.
  const Key key{moment, notifier_day(moment.value_or(asked_at), zone_)};
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    // The level is applied while the shared lock is held, because the entry may be erased once it
    // is released.
    if (it != cache_.end() && fresh(it->second, asked_at)) return at_level(it->second.paths, level);
  }
  auto paths = query_category_times(moment);
  if (!paths) return paths;
  // Read again after the query, so the entry's age counts from the arrival of the answer and a
  // slow reply does not shorten its life.
  const tm_models::Instant stored_at = clock_();
  {
    std::unique_lock lock(mu_);
    // Every distinct key is an entry of its own: stale entries go, so the
    // cache does not grow with every moment ever asked about.
    std::erase_if(cache_, [&](const auto& kv) { return !fresh(kv.second, stored_at); });
    cache_[key] = Entry{stored_at, *paths};
  }
  return at_level(*paths, level);
}

}  // namespace tm_notify
