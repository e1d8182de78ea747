// Small pieces the datastore benchmarks share: timing, fresh database files,
// the benchmark bucket and reading a staged export back.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "tm_models/bucket.hpp"
#include "tm_platform/staging_file.hpp"

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Removes a database file with its WAL and shared-memory companions.
inline void remove_db(const std::filesystem::path& p) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + suffix);
}

// The bucket every datastore benchmark writes into.
inline tm_models::Bucket bench_bucket() {
  tm_models::Bucket b;
  b.id = "bench";
  b._type = "currentwindow";
  b.client = "bench";
  b.hostname = "host";
  return b;
}

// Reads a staged document back (as a download's thread does); its size.
inline std::size_t drain(tm_platform::StagingFile& f) {
  if (f.rewind()) return 0;
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    auto n = f.read(buf);
    if (!n || *n == 0) return total;
    total += *n;
  }
}

}  // namespace bench
