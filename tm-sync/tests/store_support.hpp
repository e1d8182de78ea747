// Helpers of the sync engine tests: two real datastore files in a temporary
// folder, events by text time, and reading a bucket back oldest first.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessmethod.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync::testing {

using ScratchDir = tm_testsupport::TempDir;

// Gives the engine tests a datastore on disk with a DatastoreAccess over it, and short ways to
// make and compare buckets and events. A test opens a Store on a path, fills it through add_bucket
// and add, lets the code under test work on it, and reads the result back with events or count.
// Times are given as text that must parse, since the result is dereferenced unchecked.
inline tm_models::Instant at(const char* text) { return *tm_models::parse_timestamp(text); }

inline tm_models::Event event(tm_models::Instant ts, tm_models::Span d, tm_models::Json data) {
  tm_models::Event e;
  e.timestamp = ts;
  e.duration = d;
  e.data = std::move(data);
  return e;
}

inline tm_models::Event event(const char* ts, std::int64_t secs, tm_models::Json data) {
  return event(at(ts), tm_models::Span::seconds(secs), std::move(data));
}

inline tm_models::Bucket bucket(std::string id, std::string hostname, tm_models::Json data = tm_models::Json::object()) {
  tm_models::Bucket b;
  b.id = std::move(id);
  b._type = "currentwindow";
  b.client = "tm-watcher-window";
  b.hostname = std::move(hostname);
  b.created = at("2024-01-01T00:00:00Z");
  b.data = std::move(data);
  return b;
}

// One staging database file with its worker and access method.
struct Store {
  // The members are built in the order they are declared: path first, then ds from it, then access
  // over ds. Reordering them would read a member before it exists.
  explicit Store(std::string p) : path(std::move(p)), ds(new_without_import(path)), access(ds) {}
  ~Store() { ds.close(); }

  void add_bucket(const tm_models::Bucket& b) const { ASSERT_TRUE(ds.create_bucket(b).has_value()); }
  void add(const std::string& bucket_id, std::vector<tm_models::Event> events) const {
    auto r = ds.insert_events(bucket_id, events);
    ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
    // Commits at once, so the events are in the file when something else opens it.
    ASSERT_TRUE(ds.force_commit().has_value());
  }
  // Every event of the bucket, oldest first, as stored.
  std::vector<tm_models::Event> events(const std::string& bucket_id) const {
    auto r = ds.get_events_unclipped(bucket_id, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.has_value()) << r.error().diagnostic();
    if (!r) return {};
    // The datastore returns the newest event first; reading it backwards gives the promised order.
    std::vector<tm_models::Event> out(r->rbegin(), r->rend());
    return out;
  }
  // -1 stands for a failed count, so it cannot pass for an empty bucket's 0.
  std::int64_t count(const std::string& bucket_id) const { return ds.get_event_count(bucket_id, std::nullopt, std::nullopt).value_or(-1); }

  std::string path;
  tm_datastore::Datastore ds;
  DatastoreAccess access;
};

// Events compared without their ids.
inline void expect_same_events(const std::vector<tm_models::Event>& got, const std::vector<tm_models::Event>& want) {
  // Stops here on unequal sizes, as the loop indexes both lists by got's length.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].timestamp, want[i].timestamp) << i;
    EXPECT_EQ(got[i].duration, want[i].duration) << i;
    EXPECT_EQ(tm_models::to_json_text(got[i].data), tm_models::to_json_text(want[i].data)) << i;
  }
}

}  // namespace tm_sync::testing
