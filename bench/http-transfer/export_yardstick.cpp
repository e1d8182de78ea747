// The yardstick of the HTTP download benchmark: the datastore's own JSON and
// CSV exports of a database file into a staging file, in process, and a read
// of the staging file back (as the download's thread does).
// Usage: bench-http-transfer-export <database file> <events>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../datastore_bench_support.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_platform/staging_file.hpp"

using bench::drain;
using bench::seconds_since;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <database file> <events>\n", argv[0]);
    return 2;
  }
  const double events = std::atof(argv[2]);
  auto ds = tm_datastore::Datastore::open(argv[1]);
  if (!ds.get_buckets()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  for (int kind = 0; kind < 2; ++kind) {
    auto f = tm_platform::StagingFile::create();
    if (!f) return 1;
    auto t0 = std::chrono::steady_clock::now();
    std::size_t size = 0;
    if (kind == 0) {
      auto r = ds.export_json(std::nullopt, std::move(*f));
      if (!r) return 1;
      size = drain(r->file);
    } else {
      auto r = ds.export_csv("bench-transfer", std::nullopt, std::nullopt, std::nullopt, std::move(*f));
      if (!r) return 1;
      size = drain(*r);
    }
    double s = seconds_since(t0);
    std::printf("%s export in process (%.0f MB) %8.2f s %12.0f events/s %8.1f MB/s\n", kind == 0 ? "JSON" : "CSV ",
                size / 1e6, s, events / s, size / 1e6 / s);
  }
  ds.close();
  return 0;
}
