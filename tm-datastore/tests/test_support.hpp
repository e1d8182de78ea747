// Shared helpers of the datastore tests: temporary folders, a manual clock,
// events, raw SQL on a file, and a close that waits for the worker to end.
#pragma once

#include <algorithm>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tm_datastore/clock.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/event.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_datastore::testing {

using tm_testsupport::TempDir;

class ManualClock final : public Clock {
 public:
  std::int64_t now_nanos() const override { return now_.load(); }
  // Time passes at once instead.
  void sleep_for(std::chrono::nanoseconds d) const override { now_ += d.count(); }
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  // A worker waiting for this clock polls it every millisecond.
  std::int64_t real_wait_nanos(std::int64_t nanos) const override { return std::min<std::int64_t>(nanos, 1'000'000); }

 private:
  mutable std::atomic<std::int64_t> now_{1'000'000'000'000};
};

inline tm_models::Instant at(const char* text) { return *tm_models::parse_timestamp(text); }

inline tm_models::Event event(const char* ts, double secs, tm_models::Json data = tm_models::Json::object()) {
  tm_models::Event e;
  e.timestamp = at(ts);
  e.duration = *tm_models::duration_from_secs_f64(secs);
  e.data = std::move(data);
  return e;
}

inline tm_models::Bucket bucket(const std::string& id, const std::string& type = "test") {
  tm_models::Bucket b;
  b.id = id;
  b._type = type;
  b.client = "test-client";
  b.hostname = "host";
  return b;
}

// Closes and then waits until the worker thread has let go of its channel.
inline void close_and_wait(const Datastore& ds) {
  ds.close();
  for (int i = 0; i < 5000; ++i) {
    auto r = ds.request(Command::ForceCommit{});
    if (!r && r.error().text.find("SendError") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "worker did not end";
}

// A plain connection of the test's own, outside any datastore worker.
inline std::unique_ptr<Connection> raw(const std::string& path, bool readonly = false) {
  auto c = Connection::open(path, readonly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  EXPECT_TRUE(c.has_value());
  // A worker told to close may still be checkpointing when its channel
  // already refuses requests: wait for its lock as the datastore itself would.
  EXPECT_TRUE((*c)->busy_timeout(5000).has_value());
  return std::move(*c);
}

inline std::int64_t count_rows(const std::string& path, const std::string& sql) {
  auto c = raw(path, true);
  auto n = c->query_i64(sql);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
  return n.value_or(-1);
}

template <class T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().diagnostic();
    throw std::runtime_error(r.error().diagnostic());
  }
  return std::move(*r);
}
inline void ok(Result<void> r) { EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().diagnostic()); }

}  // namespace tm_datastore::testing
