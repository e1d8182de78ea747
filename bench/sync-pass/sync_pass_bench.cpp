// One sync pass with nothing new, against a running tm-server: mode both,
// one 2-level peer database. Builds the peer (B buckets of N events over
// the last week), runs a first pass that copies everything, then times the
// passes that follow, which must copy nothing.
// argv: port, sync folder, buckets, events per bucket, timed passes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sync_pass.hpp"
#include "tm_client/blocking.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_models/time.hpp"

namespace {

// Builds the synthetic peer on disk, then drives sync passes through one blocking client and
// reports their wall times on stdout. The order matters: the peer must be complete before the
// first pass, and that pass must have copied everything before the timed ones start. The timed
// passes share the client, the spec and a status that turns a failed or copying pass into a
// non-zero exit.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peer's staging file, written as another device's tm-sync would.
void make_peer(const std::filesystem::path& file, int buckets, int events) {
  std::filesystem::create_directories(file.parent_path());
  auto ds = tm_datastore::Datastore::open(file.string());
  // Events end at least a minute before now. With 10,000 events the week gives a step of 60.48 s,
  // and each event lasts 48.384 s, so neighbours never overlap.
  const auto end = tm_models::Instant::now().unix_nanos() - 60'000'000'000;
  const auto start = end - static_cast<tm_models::i128>(7) * 86400 * 1'000'000'000;
  const auto step = (end - start) / events;
  for (int b = 0; b < buckets; ++b) {
    tm_models::Bucket bucket;
    bucket.id = "bench-sync-" + std::to_string(b) + "_peerhost";
    bucket._type = "currentwindow";
    bucket.client = "bench";
    bucket.hostname = "peerhost";
    // A failed write ends the process, so no timing comes from a half-filled peer.
    if (!ds.create_bucket(bucket)) std::abort();
    std::vector<tm_models::Event> batch;
    for (int i = 0; i < events; ++i) {
      tm_models::Event e;
      e.timestamp = tm_models::Instant::from_unix_nanos_saturating(start + step * i);
      e.duration = tm_models::Span::from_nanos(static_cast<std::int64_t>(step * 8 / 10));
      e.data = {{"app", "Peer"}, {"title", "window " + std::to_string(i % 977)}};
      batch.push_back(std::move(e));
      // Flushes at 5000 events and again at the last one: 12,000 events go in as 5000, 5000 and
      // 2000.
      if (batch.size() == 5000 || i + 1 == events) {
        if (!ds.insert_events(bucket.id, batch)) std::abort();
        batch.clear();
      }
    }
  }
  ds.close();
}

// Adds both directions, events pulled from peers and events pushed, so zero means the pass copied
// nothing either way.
std::int64_t events_new(const tm_sync::SyncReport& r) {
  std::int64_t n = 0;
  for (const auto& p : r.peers)
    for (const auto& b : p.buckets) n += b.events_new;
  for (const auto& b : r.pushed) n += b.events_new;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT SYNC_DIR BUCKETS EVENTS PASSES\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::filesystem::path sync_dir = argv[2];
  const int buckets = std::atoi(argv[3]), events = std::atoi(argv[4]), passes = std::atoi(argv[5]);

  auto t0 = std::chrono::steady_clock::now();
  make_peer(sync_dir / "bench-peer-device" / "sync.db", buckets, events);
  std::printf("peer database (%d x %d events)    %8.2f s\n", buckets, events, seconds_since(t0));

  // No API key is sent. The client holds its single-instance lock until main returns, so a second
  // run against the same port fails here.
  auto client = tm_client::blocking::TmClient::create("127.0.0.1", port, "tm-sync-bench", std::nullopt);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().to_string().c_str());
    return 1;
  }
  tm_sync::SyncSpec pass_spec;
  pass_spec.path = sync_dir;
  t0 = std::chrono::steady_clock::now();
  auto first = tm_sync::sync_run(*client, pass_spec, tm_sync::SyncMode::Both);
  if (!first) {
    std::fprintf(stderr, "first pass: %s\n", first.error().c_str());
    return 1;
  }
  std::printf("first pass, both (copies %lld)   %8.2f s\n", static_cast<long long>(events_new(*first)),
              seconds_since(t0));

  // Once set to 1 it stays so; later passes still run and the figures are still printed.
  int status = 0;
  // The median time of `passes` passes in `mode`, each of which must copy nothing.
  auto timed = [&](tm_sync::SyncMode mode) {
    std::vector<double> times;
    for (int i = 0; i < passes; ++i) {
      t0 = std::chrono::steady_clock::now();
      auto r = tm_sync::sync_run(*client, pass_spec, mode);
      // Taken before the result is checked, so counting stays outside the measurement and a failed
      // pass's time still enters the list.
      times.push_back(seconds_since(t0));
      if (!r) {
        std::printf("FAULT: pass failed: %s\n", r.error().c_str());
        status = 1;
      } else if (auto n = events_new(*r); n != 0) {
        std::printf("FAULT: a pass with nothing new copied %lld events\n", static_cast<long long>(n));
        status = 1;
      }
    }
    std::sort(times.begin(), times.end());
    // After the ascending sort the front is the fastest pass. An even count takes the upper
    // middle: of 4 passes, index 2, the third fastest.
    return std::pair{times[times.size() / 2], times.front()};
  };
  auto [both, both_best] = timed(tm_sync::SyncMode::Both);
  std::printf("pass with nothing new, both     %8.3f s (median of %d; best %.3f s)\n", both, passes, both_best);
  auto [pull, pull_best] = timed(tm_sync::SyncMode::Pull);
  std::printf("  of which a pull alone         %8.3f s (best %.3f s)\n", pull, pull_best);
  auto [push, push_best] = timed(tm_sync::SyncMode::Push);
  std::printf("  and a push alone              %8.3f s (best %.3f s)\n", push, push_best);
  std::printf("PASS_SECONDS %.6f\n", both);
  return status;
}
