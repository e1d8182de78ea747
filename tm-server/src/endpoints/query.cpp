#include "tm_server/endpoints/query.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "resource_reply.hpp"
#include "tm_models/query.hpp"
#include "tm_platform/ascii.hpp"
#include "tm_platform/log.hpp"
#include "tm_query/run.hpp"
#include "tm_env/query_budget.hpp"

namespace tm_server::endpoints {

using namespace detail;

namespace {

constexpr const char* kTarget = "tm_server::endpoints::query";
using Clock = std::chrono::steady_clock;

using tm_platform::ascii_iequals;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

HttpErrorJson budget_exhausted(const std::string& where) {
  return HttpErrorJson{503, "query stopped before " + where + ": time budget exceeded"};
}

// One period's run: the compact JSON text of the result, or the error reply.
std::expected<SharedText, HttpErrorJson> run_query_for_timeperiod(const std::string& text,
                                                                  const tm_models::TimeInterval& period,
                                                                  const tm_datastore::Datastore& ds,
                                                                  const tm_query::Deadline& deadline) {
  const auto t0 = Clock::now();
  auto value = tm_query::query(text, period, ds, deadline);
  if (!value) {
    std::string shown = value.error().fmt_display();
    TM_WARN(kTarget, "Query failed after {:.1f}s for timeperiod {}: {}", seconds_since(t0), period.to_string(),
            shown);
    return std::unexpected(HttpErrorJson{query_error_status(value.error().kind), std::move(shown)});
  }
  std::string json;
  json.reserve(128);
  if (auto written = value->serialize_json(json); !written) {
    TM_WARN(kTarget, "Failed to serialize query result: {}", written.error());
    return std::unexpected(HttpErrorJson{500, std::move(written.error())});
  }
  const double secs = seconds_since(t0);
  if (secs >= 1.0) {
    TM_INFO(kTarget, "Slow query ({:.1f}s, {} bytes result) for timeperiod {}", secs, json.size(),
            period.to_string());
  } else {
    TM_DEBUG(kTarget, "Query took {:.3f}s for timeperiod {}", secs, period.to_string());
  }
  return std::make_shared<const std::string>(std::move(json));
}

// What the light check worked out, for the handler of the same request:
// the body as parsed from the same text, and (when every period was found
// cached) each period's cache key.
struct CheckedQuery {
  std::optional<tm_models::Query> body;
  std::string text;
  std::vector<CacheKey> keys;
};

}  // namespace

std::vector<Route> query_routes() {
  std::vector<Route> r;
  // A request whose every period is cached is answered where it was read.
  r.push_back(Route("POST", "/?<cache>", query)
                  .accepting("application/json")
                  .reading("json")
                  .named("query")
                  .heavy_work(query_answered_from_cache));
  return r;
}

bool cache_requested(const std::vector<std::pair<std::string, std::string>>& query_fields) {
  const std::string* value = nullptr;
  std::size_t count = 0;
  for (const auto& [name, v] : query_fields) {
    if (name != "cache") continue;
    ++count;
    value = &v;
  }
  if (count != 1) return true;
  return !(ascii_iequals(*value, "false") || ascii_iequals(*value, "no") || ascii_iequals(*value, "off"));
}

std::uint16_t query_error_status(tm_query::QueryErrorKind kind) {
  switch (kind) {
    case tm_query::QueryErrorKind::BucketQueryError:
      return 500;
    case tm_query::QueryErrorKind::TimeBudgetExceeded:
      return 503;
    default:
      return 400;
  }
}

std::string join_query_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool query_answered_from_cache(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state || !state->cache_enabled || !cache_requested(req.query_fields())) return false;
  auto text = req.body("json");
  if (!text) return false;
  auto body = tm_models::Query::deserialize(*text);
  if (!body || body->timeperiods.empty()) return false;
  CheckedQuery& checked = req.local<CheckedQuery>();
  checked.body = std::move(*body);
  checked.text = join_query_lines(checked.body->query);
  const auto& periods = checked.body->timeperiods;
  QueryCache& cache = *state->cache;
  // A pending write over a period would have the handler commit first.
  if (state->reader && cache.writes_intersect(periods)) return false;
  std::vector<CacheKey> keys;
  keys.reserve(periods.size());
  for (const auto& p : periods) {
    if (!cache.is_cacheable(p)) return false;
    keys.push_back(QueryCache::make_key(checked.text, p));
    if (!cache.contains(keys.back())) return false;
  }
  checked.keys = std::move(keys);
  return true;
}

Outcome query(Request& req) {
  auto* state = req.state<ServerState>();
  if (!state) return Outcome::error(500);
  // The light check parsed this same body text already when it ran; the
  // text's own checks (readable, UTF-8) still come first.
  CheckedQuery& checked = req.local<CheckedQuery>();
  std::optional<tm_models::Query> body;
  if (checked.body) {
    auto guarded = api_json_text(req);
    if (!guarded) return Outcome::error(guarded.error());
    body = std::move(checked.body);
  } else {
    auto parsed = api_json<tm_models::Query>(req, [](std::string_view t) { return tm_models::Query::deserialize(t); });
    if (!parsed) return Outcome::error(parsed.error());
    body = std::move(*parsed);
    checked.text = join_query_lines(body->query);
  }

  const std::string& text = checked.text;
  const bool use_cache = state->cache_enabled && cache_requested(req.query_fields());
  const auto& periods = body->timeperiods;
  const std::size_t n = periods.size();
  const auto start = Clock::now();
  QueryCache& cache = *state->cache;

  // With a reader, queries see only committed rows. The generation is taken
  // before the write-log check, so a write recorded after the check (whose
  // rows the reader may not see yet) keeps every period's result out of the
  // cache; a period whose pending writes could not be committed is not
  // stored at all.
  std::optional<std::uint64_t> request_generation;
  std::vector<bool> keep_out(n, false);
  if (state->reader) {
    std::lock_guard lock(state->flush_lock);
    request_generation = cache.generation();
    if (auto g = cache.writes_intersect(periods)) {
      auto committed = state->datastore.force_commit();
      if (committed) {
        cache.prune_pending_writes(*g);
      } else {
        TM_WARN(kTarget, "Failed to flush writes before query: {}", committed.error().diagnostic());
        for (std::size_t i = 0; i < n; ++i) keep_out[i] = cache.writes_intersect({periods[i]}).has_value();
      }
    }
  }

  const tm_query::Deadline deadline = tm_env::query_deadline(state->query_timeout_secs, start);
  const tm_datastore::Datastore& ds = state->reader ? *state->reader : state->datastore;

  std::vector<SharedText> results;
  results.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (deadline && Clock::now() >= *deadline) {
      return reply_error(budget_exhausted("timeperiod " + std::to_string(i + 1) + " of " + std::to_string(n)));
    }
    const auto& period = periods[i];
    if (use_cache && cache.is_cacheable(period)) {
      const CacheKey key = checked.keys.size() == n ? checked.keys[i] : QueryCache::make_key(text, period);
      if (SharedText hit = cache.get(key)) {
        results.push_back(std::move(hit));
        continue;
      }
      // Without a reader the run sees every write on the writer's own
      // connection, so the generation just before the run suffices.
      const std::uint64_t generation = request_generation ? *request_generation : cache.generation();
      auto run = run_query_for_timeperiod(text, period, ds, deadline);
      if (!run) return reply_error(std::move(run.error()));
      if (!keep_out[i]) (void)cache.insert(key, period, *run, generation);
      results.push_back(std::move(*run));
    } else {
      auto run = run_query_for_timeperiod(text, period, ds, deadline);
      if (!run) return reply_error(std::move(run.error()));
      results.push_back(std::move(*run));
    }
  }
  if (deadline && Clock::now() >= *deadline) return reply_error(budget_exhausted("building the response"));

  return Outcome::success(Response::shared(200, "application/json", reply_pieces(results)));
}

std::vector<tm_http::SharedPiece> reply_pieces(const std::vector<SharedText>& results) {
  // The results are shared, not copied: a cached reply goes out from the
  // cache's own bytes.
  std::vector<tm_http::SharedPiece> pieces;
  pieces.reserve(2 * results.size() + 1);
  pieces.push_back({nullptr, "["});
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) pieces.push_back({nullptr, ","});
    pieces.push_back({results[i], *results[i]});
  }
  pieces.push_back({nullptr, "]"});
  return pieces;
}

}  // namespace tm_server::endpoints
