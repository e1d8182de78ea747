// Event JSON read and write against nlohmann-json's own parse and dump of the
// same text, as the yardstick.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "tm_models/event.hpp"

namespace {

// A typical window-watcher event, about 150 bytes.
const std::string kEvent =
    R"({"id":12345,"timestamp":"2024-05-01T10:20:30.123Z","duration":12.5,)"
    R"("data":{"app":"editor","title":"notes.txt - Editor","url":"file:///home/user/notes.txt"}})";

void BM_OurRead(benchmark::State& state) {
  for (auto _ : state) {
    auto e = tm_models::Event::deserialize(kEvent);
    benchmark::DoNotOptimize(e);
  }
  // Both readers report the length of the same input text per pass, so their byte rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvent.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(kEvent);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvent.size()));
}

// The event is parsed once, outside the timed loop, and the result is dereferenced unchecked, so
// kEvent must stay valid event JSON. Clearing the string keeps its capacity, so later passes write
// into memory already allocated, whereas dump returns a new string each time.
void BM_OurWrite(benchmark::State& state) {
  auto e = *tm_models::Event::deserialize(kEvent);
  std::string out;
  for (auto _ : state) {
    out.clear();
    e.serialize_json(out);
    benchmark::DoNotOptimize(out.data());
  }
  // This counts the source text, not the bytes written, so both writers are rated on the same
  // basis even if their outputs differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvent.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  auto v = nlohmann::json::parse(kEvent);
  for (auto _ : state) {
    auto s = v.dump();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEvent.size()));
}

BENCHMARK(BM_OurRead);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_OurWrite);
BENCHMARK(BM_NlohmannDump);

}  // namespace

BENCHMARK_MAIN();
