// The edit check of a quiet copy timed: a bucket of N events that all share
// one start and one duration (distinct data), copied once into an empty
// staging file and then copied again with nothing new, so the second copy
// does nothing but compare the seven days before its resume point. The
// destination keeps those events in the reverse order of the source (the
// copy stores a page oldest first), the worst case for matching one by one.
// Usage: bench-sync-edit-check <work folder> [N ...] (default 1000 2000 4000
// 8000). Figures on stderr; exit 1 when a copy fails or changes anything.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "accessmethod.hpp"
#include "bucket_copy.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

tm_models::Bucket bucket() {
  tm_models::Bucket b;
  b.id = "bench-edit";
  b._type = "currentwindow";
  b.client = "bench";
  b.hostname = "benchhost";
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [N ...]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path work = argv[1];
  std::vector<long long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {1000, 2000, 4000, 8000};
  int status = 0;
  double previous = 0;
  for (long long n : sizes) {
    const std::string src_path = (work / ("source-" + std::to_string(n) + ".db")).string();
    const std::string dst_path = (work / ("staging-" + std::to_string(n) + ".db")).string();
    std::filesystem::remove(src_path);
    std::filesystem::remove(dst_path);
    auto src = tm_datastore::Datastore::open(src_path);
    if (!src.create_bucket(bucket())) return 1;
    std::vector<tm_models::Event> events;
    for (long long i = 0; i < n; ++i) {
      tm_models::Event e;
      e.timestamp = *tm_models::parse_timestamp("2026-12-20T10:00:00Z");
      e.duration = tm_models::Span::seconds(60);
      e.data = tm_models::Json{{"app", "editor"}, {"title", "file " + std::to_string(i) + ".txt"}};
      events.push_back(std::move(e));
    }
    if (!src.insert_events("bench-edit", events)) return 1;
    auto dst = tm_sync::new_without_import(dst_path);
    tm_sync::DatastoreAccess from(src), to(dst);
    auto first = tm_sync::sync_datastores(from, to, true, std::string("bench-device"), tm_sync::SyncSpec{});
    if (!first || first->size() != 1 || (*first)[0].events_new != n) {
      std::fprintf(stderr, "FAULT: first copy of %lld events failed\n", n);
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto quiet = tm_sync::sync_datastores(from, to, true, std::string("bench-device"), tm_sync::SyncSpec{});
    const double s = seconds_since(t0);
    const long long kept = dst.get_event_count("bench-edit", std::nullopt, std::nullopt).value_or(-1);
    if (!quiet || quiet->size() != 1 || (*quiet)[0].events_new != 0 || kept != n) {
      std::fprintf(stderr, "FAULT: the quiet copy of %lld events changed the destination (%lld events)\n", n, kept);
      status = 1;
    }
    std::fprintf(stderr, "%5lld same-start events: quiet copy %8.3f s", n, s);
    if (previous > 0) std::fprintf(stderr, "  (x%.2f for x2 events)", s / previous);
    std::fprintf(stderr, "\n");
    previous = s;
    src.close();
    dst.close();
    std::filesystem::remove(src_path);
    std::filesystem::remove(dst_path);
  }
  return status;
}
