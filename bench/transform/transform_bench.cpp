// Categorise with 30 rules over 100,000 window events, against a bare loop
// that runs the same 30 compiled PCRE2 patterns over the same texts (first
// matching pattern wins, as in categorise); flood and merge by keys over the
// same list.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <vector>

#include "tm_models/event.hpp"
#include "tm_transform/classify.hpp"
#include "tm_transform/flood.hpp"
#include "tm_transform/merge_by_keys.hpp"

namespace {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Span;

constexpr int kEvents = 100'000;

const char* const kApps[] = {"editor", "browser", "terminal", "mail", "chat", "music", "files", "office"};
const char* const kWords[] = {"notes",   "report", "budget", "draft",  "inbox", "release", "meeting", "design",
                              "review",  "photos", "recipe", "travel", "news",  "weather", "invoice", "plan"};
const char* const kSites[] = {"example.com", "news.example.org", "docs.example.net", "video.example.com",
                              "shop.example.com", "mail.example.org"};

// Deterministic pseudo-random numbers so every run sees the same list.
std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Titles carry a running number: every data object is distinct, so the
// categorise memo never saves a test (its worst case).
std::vector<Event> make_events(bool distinct) {
  std::vector<Event> out;
  out.reserve(kEvents);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  Instant t = Instant::from_unix_seconds_unchecked(1'700'000'000);
  for (int i = 0; i < kEvents; ++i) {
    Event e;
    e.timestamp = t;
    e.duration = Span::from_nanos(static_cast<std::int64_t>(next(seed) % 20'000) * 1'000'000);
    const char* app = kApps[next(seed) % 8];
    std::string title = std::string(kWords[next(seed) % 16]) + " " + kWords[next(seed) % 16];
    if (distinct) title += " #" + std::to_string(i);
    e.data = tm_models::Json::object();
    e.data["app"] = app;
    e.data["title"] = title + " - " + app;
    if (app == std::string("browser")) e.data["url"] = std::string("https://") + kSites[next(seed) % 6] + "/" + title;
    out.push_back(std::move(e));
    t = t.saturating_add(Span::from_nanos(static_cast<std::int64_t>(next(seed) % 25'000) * 1'000'000));
  }
  return out;
}

// 30 patterns of the kinds users write: alternations, anchors, look-around,
// classes. Most events match none, so every rule is tried.
const char* const kPatterns[] = {
    "budget.*invoice",   "(?i)RELEASE notes",   "^meeting plan",        "docs\\.example\\.net/review",
    "\\bdesign draft\\b", "video\\.example\\.com", "inbox (?=weather)",    "recipe|travel news",
    "(?<!pre)view report", "photos photos",       "shop\\.example\\.com/budget", "news draft",
    "^plan \\w+ - mail",  "weather budget",      "report (review|draft)", "(?i)^notes photos",
    "invoice recipe",     "release plan",        "travel (?!plan)meeting", "draft \\d+",
    "mail\\.example\\.org/inbox", "[Bb]udget notes", "design (photos|plan)", "news news",
    "meeting review",     "(?i)weather invoice", "review recipe",         "photos travel",
    "plan release",       "^inbox draft",
};
constexpr int kRuleCount = 30;
static_assert(sizeof(kPatterns) / sizeof(kPatterns[0]) == kRuleCount);

std::vector<tm_transform::CategoryRule> make_rules() {
  std::vector<tm_transform::CategoryRule> rules;
  for (int i = 0; i < kRuleCount; ++i) {
    auto r = tm_transform::RegexRule::create(kPatterns[i], false, std::nullopt);
    if (!r) std::abort();
    rules.push_back({std::nullopt, {"Cat" + std::to_string(i / 3), "Sub" + std::to_string(i)},
                     tm_transform::Rule::regex(std::move(*r))});
  }
  return rules;
}

void BM_Categorize(benchmark::State& state) {
  const auto events = make_events(state.range(0) != 0);
  const auto rules = make_rules();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = events;
    state.ResumeTiming();
    auto out = tm_transform::categorize(std::move(copy), rules);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The yardstick: the same patterns compiled with the same options, run over
// each event's string values in the same order, first match wins.
void BM_BarePcre2Loop(benchmark::State& state) {
  const auto events = make_events(state.range(0) != 0);
  // Rules sort by rank then later position first: equal ranks here, so the
  // last pattern is tried first.
  std::vector<pcre2_code*> codes;
  for (int i = kRuleCount - 1; i >= 0; --i) {
    int err;
    PCRE2_SIZE off;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i]), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off, nullptr);
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    codes.push_back(c);
  }
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mc, 1'000'000);
  std::vector<std::string_view> texts;
  for (auto _ : state) {
    std::size_t matched = 0;
    for (const auto& e : events) {
      texts.clear();
      for (const auto& [k, v] : e.data.items()) {
        if (v.is_string()) texts.emplace_back(v.get_ref<const std::string&>());
      }
      for (pcre2_code* c : codes) {
        bool hit = false;
        for (auto t : texts) {
          if (pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), 0, 0, md, mc) >= 0) {
            hit = true;
            break;
          }
        }
        if (hit) {
          ++matched;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  for (auto* c : codes) pcre2_code_free(c);
  pcre2_match_data_free(md);
  pcre2_match_context_free(mc);
}

void BM_Flood(benchmark::State& state) {
  const auto events = make_events(false);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = events;
    state.ResumeTiming();
    auto out = tm_transform::flood(std::move(copy), Span::seconds(5));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_MergeByKeys(benchmark::State& state) {
  const auto events = make_events(false);
  const std::vector<std::string> keys = {"app", "title"};
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = events;
    state.ResumeTiming();
    auto out = tm_transform::merge_events_by_keys(std::move(copy), keys);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

// Argument 1: every data object distinct; 0: titles repeat (the memo helps).
BENCHMARK(BM_Categorize)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePcre2Loop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeByKeys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
