// The edit check on its own, between two real datastore files: events that
// share one start and one duration are paired by equal data, in the order
// the copy defines (each source event takes the first free destination
// event with equal data), whatever their number.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reconcile.hpp"
#include "store_support.hpp"
#include "tm_models/json.hpp"

namespace tm_sync {
namespace {

using namespace tm_sync::testing;
using tm_models::Json;

std::vector<std::string> data_texts(const Store& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events("w")) out.push_back(tm_models::to_json_text(e.data));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReconcileEditedEvents, PairsSameKeyEventsByData) {
  struct Case {
    const char* name;
    std::vector<Json> source, destination;
    std::vector<std::string> after;  // the destination's data texts, sorted
    std::int64_t inserted, deleted;
  };
  const Json a{{"t", "a"}}, b{{"t", "b"}}, c{{"t", "c"}}, b2{{"t", "b2"}};
  const Case cases[] = {
      {"same events in reverse order", {a, b, c}, {c, b, a}, {R"({"t":"a"})", R"({"t":"b"})", R"({"t":"c"})"}, 0, 0},
      {"one edited", {a, b2, c}, {a, b, c}, {R"({"t":"a"})", R"({"t":"b2"})", R"({"t":"c"})"}, 1, 1},
      {"a second copy in the source", {a, a}, {a}, {R"({"t":"a"})", R"({"t":"a"})"}, 1, 0},
      {"a second copy in the destination", {a}, {a, a}, {R"({"t":"a"})"}, 0, 1},
      {"key order in the data does not matter", {Json{{"p", 1}, {"q", 2}}}, {Json{{"q", 2}, {"p", 1}}}, {R"({"p":1,"q":2})"}, 0, 0},
      // 1 and 1.0 are different data.
      {"number kinds differ", {Json{{"n", 1}}}, {Json{{"n", 1.0}}}, {R"({"n":1})"}, 1, 1},
      // 0.0 and -0.0 are equal data: the source event takes the first
      // destination event (stored first), not the one written alike.
      {"equal values written apart", {Json{{"x", -0.0}}}, {Json{{"x", 0.0}}, Json{{"x", -0.0}}}, {R"({"x":0.0})"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Store src(dir.file("src.db")), dst(dir.file("dst.db"));
    src.add_bucket(bucket("w", "h"));
    dst.add_bucket(bucket("w", "h"));
    std::vector<tm_models::Event> s, d;
    for (const auto& data : c.source) s.push_back(event("2024-05-01T09:00:00Z", 60, data));
    for (const auto& data : c.destination) d.push_back(event("2024-05-01T09:00:00Z", 60, data));
    src.add("w", s);
    dst.add("w", d);
    auto counts = reconcile_edited_events(src.access, "w", dst.access, "w", at("2024-05-01T10:00:00Z"));
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->inserted, c.inserted);
    EXPECT_EQ(counts->deleted, c.deleted);
    EXPECT_EQ(data_texts(dst), c.after);
  }
}

TEST(ReconcileEditedEvents, ThousandsOfSameKeyEventsPairWithoutAChange) {
  ScratchDir dir;
  Store src(dir.file("src.db")), dst(dir.file("dst.db"));
  src.add_bucket(bucket("w", "h"));
  dst.add_bucket(bucket("w", "h"));
  std::vector<tm_models::Event> s, d;
  for (int i = 0; i < 3000; ++i) s.push_back(event("2024-05-01T09:00:00Z", 60, Json{{"i", i}}));
  d.assign(s.rbegin(), s.rend());
  d[1500].data = Json{{"i", "edited"}};  // the source's 1499 in its place
  src.add("w", s);
  dst.add("w", d);
  auto counts = reconcile_edited_events(src.access, "w", dst.access, "w", at("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->inserted, 1);
  EXPECT_EQ(counts->deleted, 1);
  EXPECT_EQ(data_texts(dst), data_texts(src));
}

}  // namespace
}  // namespace tm_sync
