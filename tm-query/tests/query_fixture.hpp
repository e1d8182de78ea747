// A real in-memory datastore with fixture buckets, and helpers that run
// query texts against it over one fixed day.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tm_datastore/datastore.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timeinterval.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_query/run.hpp"

namespace tm_query::testing {

inline tm_models::Instant at(const char* text) { return *tm_models::parse_timestamp(text); }

inline tm_models::Event event(const char* start, double secs, const char* data_json) {
  tm_models::Event e;
  e.timestamp = at(start);
  e.duration = *tm_models::duration_from_secs_f64(secs);
  e.data = *tm_models::parse_json(data_json);
  return e;
}

inline tm_models::TimeInterval day() {
  return *tm_models::TimeInterval::parse("2024-05-01T00:00:00+00:00/2024-05-02T00:00:00+00:00");
}

class QueryTest : public ::testing::Test {
 protected:
  // Waits for the worker: one still opening its database when the process
  // exits would outlive the datastore's static tables.
  ~QueryTest() override { ds.close(); }

  static tm_models::Bucket bucket(const std::string& id, const std::string& host) {
    tm_models::Bucket b;
    b.id = id;
    b._type = "currentwindow";
    b.client = "test";
    b.hostname = host;
    b.created = at("2024-01-01T00:00:00Z");
    return b;
  }
  void add_bucket(const std::string& id, const std::string& host, const std::vector<tm_models::Event>& events = {}) {
    ASSERT_TRUE(ds.create_bucket(bucket(id, host)).has_value());
    if (!events.empty()) {
      ASSERT_TRUE(ds.insert_events(id, events).has_value());
    }
  }

  // Runs `code` over the fixture day without a deadline.
  QueryResult run(std::string_view code) { return query(code, day(), ds, std::nullopt); }

  // The JSON text of a successful result, or the error text prefixed "error: ".
  std::string json_of(std::string_view code) {
    auto r = run(code);
    if (!r) return "error: " + r.error().fmt_display();
    std::string out;
    auto w = r->serialize_json(out);
    if (!w) return "unwritable: " + w.error();
    return out;
  }
  std::string error_of(std::string_view code) {
    auto r = run(code);
    if (r) return "no error: " + r->fmt_display();
    return r.error().fmt_display();
  }

  tm_datastore::Datastore ds = tm_datastore::Datastore::open_in_memory();
};

}  // namespace tm_query::testing
