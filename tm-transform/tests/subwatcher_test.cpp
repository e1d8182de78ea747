/*
 * Checks merge_subwatcher_fields, which cuts base events at the edges of overlapping sub events
 * and copies chosen fields into the pieces, and quoted_text, which renders a string with its
 * special characters escaped. The merge returns either a list or an error text, and an unknown
 * conflict mode is refused before anything else is considered. The main table sets out which sub
 * event wins, which value wins, and when nothing is cut.
 */
#include "tm_transform/subwatcher.hpp"

#include <gtest/gtest.h>

#include "event_fixture.hpp"

namespace tm_transform {
namespace {

using namespace tm_transform::testing;
using tm_models::Event;

constexpr std::int64_t kMin = 60 * kSec;

// fields names the keys that may be copied from sub events, and conflict decides who wins when the
// base already has such a key.
struct Case {
  const char* name;
  std::vector<Event> base;
  std::vector<Event> sub;
  std::vector<std::string> fields;
  const char* conflict;
  std::vector<Event> out;
};

// In the first row T1 covers 10:02 to 10:05 and T2 covers 10:04 to 10:08. The base is cut at
// 10:02, 10:04 and 10:08, and the shared minute goes to T2 because it starts later. Stretches
// without a sub event keep the base data, and the pieces all keep the base id.
TEST(MergeSubwatcherFields, Table) {
  // Most rows copy this one field, so other sub data such as x or url must not show up in their
  // results.
  const std::vector<std::string> title = {"title"};
  // When sub events overlap, the later start wins, then the later end, then the earlier place in
  // the list. The winner alone supplies the fields: once "b" takes over at 10:05 the url is
  // absent, although the event that has one is still running. Touching or zero-length sub events
  // cut nothing, and a zero-length base passes through.
  const Case cases[] = {
      {"worked example",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"app":"A"})", 1)},
       {ev("2024-01-01T10:04:00Z", 4 * kMin, R"({"title":"T2"})"), ev("2024-01-01T10:02:00Z", 3 * kMin, R"({"title":"T1"})")},
       title,
       "base_wins",
       {ev("2024-01-01T10:00:00Z", 2 * kMin, R"({"app":"A"})", 1),
        ev("2024-01-01T10:02:00Z", 2 * kMin, R"({"app":"A","title":"T1"})", 1),
        ev("2024-01-01T10:04:00Z", 4 * kMin, R"({"app":"A","title":"T2"})", 1),
        ev("2024-01-01T10:08:00Z", 2 * kMin, R"({"app":"A"})", 1)}},
      {"no fields: unchanged and unsorted",
       {ev("2024-01-01T11:00:00Z", kMin, R"({"a":1})", 2), ev("2024-01-01T10:00:00Z", kMin, R"({"a":1})", 1)},
       {ev("2024-01-01T10:00:00Z", kMin, R"({"title":"x"})")},
       {},
       "sub_wins",
       {ev("2024-01-01T11:00:00Z", kMin, R"({"a":1})", 2), ev("2024-01-01T10:00:00Z", kMin, R"({"a":1})", 1)}},
      {"no sub events",
       {ev("2024-01-01T11:00:00Z", kMin, R"({"a":1})", 2), ev("2024-01-01T10:00:00Z", kMin, R"({"a":1})", 1)},
       {},
       title,
       "sub_wins",
       {ev("2024-01-01T11:00:00Z", kMin, R"({"a":1})", 2), ev("2024-01-01T10:00:00Z", kMin, R"({"a":1})", 1)}},
      {"out of order base keeps given order, each cut",
       {ev("2024-01-01T11:00:00Z", 10 * kMin, "{}", 2), ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1)},
       {ev("2024-01-01T10:05:00Z", 60 * kMin, R"({"title":"t"})")},
       title,
       "base_wins",
       {ev("2024-01-01T11:00:00Z", 5 * kMin, R"({"title":"t"})", 2), ev("2024-01-01T11:05:00Z", 5 * kMin, "{}", 2),
        ev("2024-01-01T10:00:00Z", 5 * kMin, "{}", 1), ev("2024-01-01T10:05:00Z", 5 * kMin, R"({"title":"t"})", 1)}},
      {"touching subs have no effect",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1)},
       {ev("2024-01-01T09:50:00Z", 10 * kMin, R"({"title":"a"})"), ev("2024-01-01T10:10:00Z", kMin, R"({"title":"b"})")},
       title,
       "sub_wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1)}},
      {"zero-length sub and zero-length base",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1), ev("2024-01-01T10:05:00Z", 0, "{}", 2)},
       {ev("2024-01-01T10:05:00Z", 0, R"({"title":"z"})")},
       title,
       "sub_wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1), ev("2024-01-01T10:05:00Z", 0, "{}", 2)}},
      {"sub covering the whole base",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"app":"A"})", 1)},
       {ev("2024-01-01T09:00:00Z", 120 * kMin, R"({"title":"t","x":1})")},
       title,
       "sub_wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"app":"A","title":"t"})", 1)}},
      {"base_wins keeps base values and pieces rejoin",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"base"})", 1)},
       {ev("2024-01-01T10:02:00Z", 3 * kMin, R"({"title":"s"})")},
       title,
       "base_wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"base"})", 1)}},
      {"base_wins treats null as held",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":null})", 1)},
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"s"})")},
       title,
       "base_wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":null})", 1)}},
      {"sub_wins replaces base values",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"base","url":"u"})", 1)},
       {ev("2024-01-01T10:02:00Z", 3 * kMin, R"({"title":"s","url":"v"})")},
       title,
       "sub_wins",
       {ev("2024-01-01T10:00:00Z", 2 * kMin, R"({"title":"base","url":"u"})", 1),
        ev("2024-01-01T10:02:00Z", 3 * kMin, R"({"title":"s","url":"u"})", 1),
        ev("2024-01-01T10:05:00Z", 5 * kMin, R"({"title":"base","url":"u"})", 1)}},
      {"same start: the later end wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1)},
       {ev("2024-01-01T10:00:00Z", 4 * kMin, R"({"title":"short"})"),
        ev("2024-01-01T10:00:00Z", 6 * kMin, R"({"title":"long"})")},
       title,
       "sub_wins",
       {ev("2024-01-01T10:00:00Z", 6 * kMin, R"({"title":"long"})", 1), ev("2024-01-01T10:06:00Z", 4 * kMin, "{}", 1)}},
      {"same start and end: the earlier in the list wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1)},
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"first"})"),
        ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"second"})")},
       title,
       "sub_wins",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"first"})", 1)}},
      {"a field the winner lacks is not taken from another",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1)},
       {ev("2024-01-01T10:00:00Z", 10 * kMin, R"({"title":"a","url":"x"})"),
        ev("2024-01-01T10:05:00Z", 5 * kMin, R"({"title":"b"})")},
       {"title", "url"},
       "sub_wins",
       {ev("2024-01-01T10:00:00Z", 5 * kMin, R"({"title":"a","url":"x"})", 1),
        ev("2024-01-01T10:05:00Z", 5 * kMin, R"({"title":"b"})", 1)}},
      {"overlapping bases cut independently; subs retired and reused",
       {ev("2024-01-01T10:00:00Z", 10 * kMin, "{}", 1), ev("2024-01-01T10:05:00Z", 10 * kMin, "{}", 2),
        ev("2024-01-01T11:00:00Z", 10 * kMin, "{}", 3)},
       {ev("2024-01-01T10:00:00Z", 8 * kMin, R"({"title":"a"})"), ev("2024-01-01T11:05:00Z", kMin, R"({"title":"c"})")},
       title,
       "base_wins",
       {ev("2024-01-01T10:00:00Z", 8 * kMin, R"({"title":"a"})", 1), ev("2024-01-01T10:08:00Z", 2 * kMin, "{}", 1),
        ev("2024-01-01T10:05:00Z", 3 * kMin, R"({"title":"a"})", 2), ev("2024-01-01T10:08:00Z", 7 * kMin, "{}", 2),
        ev("2024-01-01T11:00:00Z", 5 * kMin, "{}", 3), ev("2024-01-01T11:05:00Z", kMin, R"({"title":"c"})", 3),
        ev("2024-01-01T11:06:00Z", 4 * kMin, "{}", 3)}},
  };
  // Under base_wins a value already in the base stays, null included, and neighbouring pieces that
  // end up with equal data are joined again, so the row with title "base" returns a single event
  // of 10 minutes. Under sub_wins the listed field is replaced for the covered stretch and the url
  // outside the list stays "u".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bases are handled independently and in the order given. A sub event from 10:05 to 11:05
    // serves the base at 11:00 and then the one at 10:00, so having been used for one base must
    // not remove it for the next.
    auto r = merge_subwatcher_fields(c.base, c.sub, c.fields, c.conflict);
    // The result can be read only if the mode was accepted, and on failure the error text is
    // printed.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(show(*r), show(c.out));
  }
}

// The lists are empty, so there is nothing to merge and the error can come from the mode alone.
// Shortcuts for empty input therefore have to stay behind this check. The mode must match exactly:
// capitals and a leading space are refused, and the message quotes the text as it was given.
TEST(MergeSubwatcherFields, BadConflictModeFailsFirst) {
  struct Case { const char* mode; const char* text; };
  const Case cases[] = {
      {"Base_Wins", R"(conflict must be 'base_wins' or 'sub_wins', got "Base_Wins")"},
      {"", R"(conflict must be 'base_wins' or 'sub_wins', got "")"},
      {" sub_wins", R"(conflict must be 'base_wins' or 'sub_wins', got " sub_wins")"},
  };
  for (const auto& c : cases) {
    auto r = merge_subwatcher_fields({}, {}, {}, c.mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(QuotedText, Table) {
  // The input is a std::string because one row holds a zero byte, which would end a plain C string
  // early. The expected text has that byte escaped and so needs no length.
  struct Case { std::string in; const char* out; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("z\0z", 3), R"("z\0z")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"},         // combining acute accent
      {"\xc3\xa9 ok", "\"\xc3\xa9 ok\""},     // printable non-ASCII stays
      {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},  // format character
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.out);
}

}  // namespace
}  // namespace tm_transform
