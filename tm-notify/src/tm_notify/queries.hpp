// The two questions the notifier asks the server, as query-language programs
// (the canonical head and a short tail): was the user active in the last
// three minutes, and how much time went into each category on one day. Also
// the category rules the head categorizes by and a category's score.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tm_client/queries.hpp"
#include "tm_models/json.hpp"
#include "tm_models/time.hpp"
#include "tm_notify/classes.hpp"
#include "tm_notify/day_range.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/server_link.hpp"
#include "tm_platform/time_zone.hpp"

namespace tm_notify {

// The form of a category map.
enum class CategoryLevel : int {
  Paths = 0,      // names as the query reports them
  TopLevel = 1,   // rolled up to the first path element
  AllLevels = 2,  // every name and each of its ancestors
};

// The 13 built-in rules, all "regex".
std::vector<tm_client::QueryRule> default_category_rules();

// The rules of `classes` in order (id and data dropped), or the defaults when
// there are none. A rule with a name, type or regex ending in a backslash
// cannot be quoted in a query and is skipped with a warning (target
// tm_notify); when that leaves none, the defaults apply. Pure but for the log.
std::vector<tm_client::QueryRule> category_rules_from(const std::vector<ClassSetting>& classes);

// "Work > Programming" cut at every " > ". Pure.
std::vector<std::string> split_category_name(std::string_view name);

// The "score" in the data of the nearest class on the path (the first class
// whose name equals the first n elements, for n from the path's length down
// to 1; an empty path looks at the first class with an empty name). A number
// counts as it is, a text that parses as a floating-point number as that
// number; anything else passes to the parent. 0 when none gives one. Pure.
double category_score(const std::vector<std::string>& path, const std::vector<ClassSetting>& classes);

// The answer of the activity program's first result: true when its
// "duration" is a number above 10 s, false when not above, nullopt (with a
// warning) when it has no numeric "duration". Logs the debug line.
std::optional<bool> activity_from_result(const tm_models::Json& result);

// The category map of the category program's first result (always with
// "All"). Pure.
CategoryTimes category_times_from_result(const tm_models::Json& result);

// The level step over a map of `Paths` form. Pure.
CategoryTimes at_level(const CategoryTimes& paths, CategoryLevel level);

// Whether a host name may stand in a bucket id of a query: only
// [A-Za-z0-9._-], not empty. Pure.
bool is_query_host(std::string_view host);

// The program of the activity check and of the day's category times, over
// the server's settings (pattern and rules). Errors: a host name that fails
// is_query_host.
std::expected<std::string, Error> activity_program(ServerLink& server, std::string_view host);
std::expected<std::string, Error> category_program(ServerLink& server, std::string_view host);

// The questions, over the server link's client and host name, with a clock
// and a zone of their own (tests inject them) and the 60 s category cache.
// Thread-safe: the cache takes a shared lock to look up and an exclusive
// one to store, never during a query; two callers that miss both query.
class CategoryQueries {
 public:
  using Clock = std::function<tm_models::Instant()>;
  static constexpr std::int64_t kFreshSeconds = 60;

  CategoryQueries(ServerLink& server, Clock clock, tm_platform::TimeZone zone);

  // Active in [now - 180 s, now]? nullopt when the reply does not say.
  // Errors: "Client not initialized", a refused host name, the query call's,
  // "No query results".
  std::expected<std::optional<bool>, Error> check_recent_activity(std::string_view host);

  // Seconds per category on the day of `moment` (now when nullopt): the
  // day_range of its local calendar date. A stored answer for the same
  // argument and the same notifier day (of `moment`, or of now), younger
  // than 60 whole seconds, is served without a request.
  // Errors: "Client not initialized", "Hostname not initialized", the day
  // range's, the query call's, "No query results".
  std::expected<CategoryTimes, Error> category_durations(std::optional<tm_models::Instant> moment,
                                                         CategoryLevel level);

  // Skips the cache (benchmarks).
  std::expected<CategoryTimes, Error> query_category_times(std::optional<tm_models::Instant> moment);

  tm_models::Instant now() const { return clock_(); }
  const tm_platform::TimeZone& zone() const { return zone_; }
  ServerLink& server() const { return server_; }

 private:
  struct Entry {
    tm_models::Instant stored_at;
    CategoryTimes paths;
  };
  ServerLink& server_;
  Clock clock_;
  tm_platform::TimeZone zone_;
  std::shared_mutex mu_;
  using Key = std::pair<std::optional<tm_models::Instant>, CivilDate>;
  std::map<Key, Entry> cache_;
};

}  // namespace tm_notify
