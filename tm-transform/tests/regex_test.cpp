/*
 * Follows a pattern from Regex::compile, which gives a shared pointer or an error with a position,
 * to a search, which gives true, false or an error. The tests cover the supported syntax, both
 * kinds of error, and use of one compiled pattern by several threads.
 */
#include "tm_transform/regex.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tm_transform {
namespace {

TEST(Regex, SearchTable) {
  struct Case { const char* pattern; const char* text; bool match; };
  const Case cases[] = {
      {"ab", "xaby", true},
      {"ab", "AB", false},
      {"(?i)ab", "xABy", true},
      {"^ab", "xab", false},
      {"ab$", "ab\n", false},         // `$` only at the very end
      {"a.b", "a\nb", false},         // `.` stops at a line feed
      {"foo(?=bar)", "foobar", true},  // look-ahead
      {"foo(?=bar)", "foobaz", false},
      {"(?<!x)y", "xy", false},  // look-behind
      {"(?<!x)y", "zy", true},
      {"(a)\\1", "aa", true},  // back-reference
      {"(?<n>b)\\k<n>", "abba", true},
      {"^\\w+$", "h\xc3\xa9llo", true},  // Unicode classes
      {"^.$", "\xc3\xa9", true},          // one code point, not one byte
      {"", "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    auto r = Regex::compile(c.pattern);
    ASSERT_TRUE(r) << r.error().to_string();
    auto m = (*r)->search(c.text);
    // Not matching is a value of false, whereas an error means the search could not finish, so the
    // two are checked separately.
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, c.match);
    // This variant relies on the text being valid UTF-8, which holds for the rows above, and must
    // agree with the checking one.
    auto m2 = (*r)->search_valid_utf8(c.text);
    ASSERT_TRUE(m2);
    EXPECT_EQ(*m2, c.match);
  }
}

TEST(Regex, CompileErrorsCarryPosition) {
  auto r = Regex::compile("ab(c");
  ASSERT_FALSE(r);
  // Four is the length of the pattern: the missing bracket is noticed at its end.
  EXPECT_EQ(r.error().position, 4u);
  EXPECT_TRUE(r.error().to_string().starts_with("Parsing error at position 4: ")) << r.error().to_string();
  EXPECT_FALSE(Regex::compile("a{2,1}"));
  EXPECT_FALSE(Regex::compile("\xff"));  // not UTF-8
  EXPECT_EQ(RegexError::general(0, "select_keys must not be empty").to_string(),
            "Parsing error at position 0: General parsing error: select_keys must not be empty");
}

// Forty letters can be shared out among the repeats in 2^39 ways, and the final b defeats them
// all, so the search has to end in an error instead of running on.
TEST(Regex, CatastrophicPatternHitsTheStepLimit) {
  auto r = Regex::compile("^(a+)+$");
  ASSERT_TRUE(r);
  std::string text(40, 'a');
  text += 'b';
  auto m = (*r)->search(text);
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().empty());
  // The same pattern still works on a harmless text afterwards.
  EXPECT_EQ((*r)->search("aaaa"), true);
}

TEST(Regex, InvalidUtf8SubjectIsAnError) {
  auto r = Regex::compile("a");
  ASSERT_TRUE(r);
  // The bad byte makes the whole search fail, even though an "a" stands before it.
  EXPECT_FALSE((*r)->search("a\xff"));
}

TEST(Regex, SharedBetweenThreads) {
  auto r = Regex::compile("(?<=x)y+z");
  ASSERT_TRUE(r);
  std::shared_ptr<const Regex> re = *r;
  std::vector<int> hits(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread gets its own t by value and writes to its own element of hits, so the counters
    // need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (re->search(i % 2 ? "axyyz" : "ayyz").value_or(false)) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // Of 2000 rounds the odd ones search "axyyz" and match, and the even ones lack the x, which
  // leaves 1000.
  for (int h : hits) EXPECT_EQ(h, 1000);
}

}  // namespace
}  // namespace tm_transform
