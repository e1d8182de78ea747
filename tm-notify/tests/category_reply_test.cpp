// The day's category map read straight from a reply's text: the same map as
// the general reading of the reply's first result wherever it is taken, and
// not taken for any other form, so that the general reading (with its
// errors) decides those.
#include <gtest/gtest.h>

#include "tm_notify/category_reply.hpp"
#include "tm_notify/queries.hpp"

namespace tm_notify {
namespace {

// What the general reading makes of a reply with at least one result.
CategoryTimes general(std::string_view body) {
  // The EXPECT only records a failure and carries on, so the check after it is needed to keep
  // (*v)[0] from being reached on an empty or non-array value.
  auto v = tm_models::parse_json(body);
  EXPECT_TRUE(v && v->is_array() && !v->empty()) << body;
  if (!v || !v->is_array() || v->empty()) return {};
  return category_times_from_result((*v)[0]);
}

constexpr const char* kServerReply =
    R"([{"cat_events":[{"id":null,"timestamp":"2025-03-10T04:00:04.320Z","duration":14173.92,)"
    R"("data":{"$category":["Uncategorized"],"app":"Firefox","title":"main \"x\".cpp"}},)"
    R"({"id":null,"timestamp":"2025-03-10T04:00:12.960Z","duration":8104.32,)"
    R"("data":{"$category":["Comms","IM"],"app":"Telegram","title":"\u00e9t\u00e9"}},)"
    R"({"id":7,"timestamp":"2025-03-10T04:00:00Z","duration":7089,"data":{"app":"vim","$category":["Work","Programming"]}}],)"
    R"("duration":64800.0}])";

// Beyond the server's own form, the bodies cover spaces between tokens, a category given as a
// plain string, no events, the total before the events, negative zero, an exponent, the largest
// unsigned 64-bit integer, a negative duration and unrelated nested data that must be skipped.
TEST(CategoryReply, TheServersFormsAreTakenAsTheGeneralReadingTakesThem) {
  const char* const bodies[] = {
      kServerReply,
      R"( [ { "duration" : 5 , "cat_events" : [ { "duration" : 2 , "data" : { "$category" : "Work" } } ] } ] )",
      R"([{"cat_events":[],"duration":0}])",
      R"([{"duration":-0.0,"cat_events":[]}])",
      R"([{"duration":1e3,"cat_events":[{"duration":1,"data":{"$category":[]}},{"duration":2,"data":{"$category":"A"}},)"
      R"({"duration":3,"data":{"$category":["A"]}},{"duration":4,"data":{"$category":["Caf\u00e9","\"q\""]}}]}])",
      R"([{"duration":18446744073709551615,"cat_events":[{"duration":-3,"data":{"$category":["A","B","C"],"x":[{"y":[]}]}}]}])",
  };
  for (const char* body : bodies) {
    auto direct = category_times_from_reply(body);
    ASSERT_TRUE(direct.has_value()) << body;
    EXPECT_EQ(*direct, general(body)) << body;
  }
  // Written out by hand as well, because agreement between the two readings alone would not notice
  // a mistake they share.
  EXPECT_EQ(*category_times_from_reply(kServerReply),
            (CategoryTimes{{"All", 64800}, {"Uncategorized", 14173.92}, {"Comms > IM", 8104.32},
                           {"Work > Programming", 7089}}));
  // Body 4 has an empty path, which becomes "Unknown", and "A" once as a string and once as a
  // one-element list. Both forms name the same category, so 2 + 3 gives 5. The escapes in the last
  // path must be decoded before it serves as a key.
  auto named = *category_times_from_reply(bodies[4]);
  EXPECT_EQ(named.count("Unknown"), 1u);
  EXPECT_EQ(named.count("Caf\xc3\xa9 > \"q\""), 1u);
  EXPECT_EQ(named.at("A"), 5);
}

TEST(CategoryReply, EveryOtherFormIsLeftToTheGeneralReading) {
  const char* const bodies[] = {
      "",
      "{}",
      "[]",
      "[1]",
      R"([{"duration":5,"cat_events":[]},{"duration":6,"cat_events":[]}])",  // a second result
      R"([{"duration":5,"cat_events":[]}] x)",                               // trailing text
      R"([{"duration":5,"cat_events":[])",                                   // cut short
      R"([{"duration":5,"cat_events":[],"duration":6}])",                    // repeated keys keep the last
      R"([{"duration":5,"cat_events":[],"cat_events":[{"duration":1,"data":{"$category":"A"}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"duration":2,"data":{"$category":"A"}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"data":{"$category":"A","$category":"B"}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"data":{"$category":"A"},"data":{}}]}])",
      R"([{"dur\u0061tion":5,"cat_events":[]}])",                            // an escaped key
      R"([{"duration":5,"cat_events":[{"duration":1,"data":{"$c\u0061tegory":"A"}}]}])",
      R"([{"cat_events":[]}])",                                              // no total
      R"([{"duration":5}])",                                                 // no events
      R"([{"duration":"5","cat_events":[]}])",
      R"([{"duration":5,"cat_events":{}}])",
      R"([{"duration":5,"cat_events":[[1]]}])",
      R"([{"duration":5,"cat_events":[{"data":{"$category":"A"}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":"1","data":{"$category":"A"}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"data":[]}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"data":{}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"data":{"$category":7}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"data":{"$category":["A",3]}}]}])",
      R"([{"duration":5,"cat_events":[{"duration":1,"data":{"$category":"A","x":tru}}]}])",  // malformed inside
  };
  for (const char* body : bodies) EXPECT_EQ(category_times_from_reply(body), std::nullopt) << body;
}

// A path's parts are joined with " > " and an empty path gets a name of its own. with_all takes
// the given total even where the sum differs, as 10 against 2; without a total it adds up the
// entries, 2 + 3 = 5, and an empty map gives 0.
TEST(CategoryReply, NamesAndTheTotal) {
  EXPECT_EQ(category_path_name({}), "Unknown");
  EXPECT_EQ(category_path_name({"Work"}), "Work");
  EXPECT_EQ(category_path_name({"Work", "Programming", "Timora"}), "Work > Programming > Timora");
  EXPECT_EQ(with_all({{"A", 2}, {"B", 3}}, std::nullopt), (CategoryTimes{{"A", 2}, {"B", 3}, {"All", 5}}));
  EXPECT_EQ(with_all({{"A", 2}}, 10.0), (CategoryTimes{{"A", 2}, {"All", 10}}));
  EXPECT_EQ(with_all({}, std::nullopt), (CategoryTimes{{"All", 0}}));
  EXPECT_EQ(with_all({}, 7.0), (CategoryTimes{{"All", 7}}));
}

}  // namespace
}  // namespace tm_notify
