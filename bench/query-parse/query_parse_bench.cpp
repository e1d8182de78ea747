// Parsing a long query text, against the lexer alone over the same text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "tm_query/lexer.hpp"
#include "tm_query/parser.hpp"

namespace {

// About 2,000 lines in the shape of real queries: bucket reads, filters,
// categorisation rules, arithmetic and if chains.
std::string query_text() {
  std::string q;
  // Each round adds 13 lines, so the loop stops after 154 rounds at 2002 lines, and the closing
  // RETURN makes 2003.
  for (int i = 0; q.size() < 1 || std::count(q.begin(), q.end(), '\n') < 2000; ++i) {
    const std::string n = std::to_string(i);
    q += "# block " + n + "\n";
    q += "events_" + n + " = flood(query_bucket(find_bucket(\"tm-watcher-window_\" + host)));\n";
    q += "afk_" + n + " = filter_keyvals(query_bucket(\"afk_" + n + "\"), \"status\", [\"not-afk\"]);\n";
    q += "events_" + n + " = filter_period_intersect(events_" + n + ", afk_" + n + ");\n";
    q += "events_" + n + " = categorize(events_" + n +
         ", [[[\"Work\", \"Code\"], {\"type\": \"regex\", \"regex\": \"vim|code\", \"ignore_case\": true}]]);\n";
    q += "total_" + n + " = sum_durations(events_" + n + ") * 1.5 + " + n + " - -2 % 7;\n";
    // The doubled escapes put a backslash before each inner quote in the query text, so the lexer
    // also meets escaped quotes inside a string.
    q += "if total_" + n + " == 0 {\n  RETURN = {\"empty\": true, \"n\": " + n + "};\n} elif x {\n  y = [1, 2, 3];\n} else {\n  z = \"a \\\"quoted\\\" text\";\n}\n";
  }
  // The text is only lexed and parsed, never run, so names such as host and x need no values.
  q += "RETURN = {\"events\": events_0, \"total\": total_0};\n";
  return q;
}

// The text is built on the first call and kept, so later passes do not pay for building it and
// both benchmarks read the same string.
const std::string& text() {
  static const std::string t = query_text();
  return t;
}

void BM_LexOnly(benchmark::State& state) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    tm_query::Lexer lx(text());
    // Resetting here makes the counter show the tokens of one pass, not a sum over all passes.
    tokens = 0;
    while (auto t = lx.next()) {
      benchmark::DoNotOptimize(*t);
      ++tokens;
    }
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_LexOnly)->Unit(benchmark::kMicrosecond);

void BM_Parse(benchmark::State& state) {
  std::size_t statements = 0;
  for (auto _ : state) {
    // Parsing consumes the lexer, so every pass needs a new one. The time therefore includes
    // lexing, and the gap to BM_LexOnly is roughly the parser's own share.
    tm_query::Lexer lx(text());
    auto p = tm_query::parse(lx);
    if (!p) {
      state.SkipWithError("query text does not parse");
      return;
    }
    statements = p->statements.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["statements"] = static_cast<double>(statements);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
