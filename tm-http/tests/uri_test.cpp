/*
 * Checks the text functions that take a request target apart (target into path and query, path
 * into segments, query into fields), then the size limits and status helpers. Most tests run a
 * table of inputs through one function and print the input on failure. The tables also pin the
 * order of work: separators are found in the raw text, and only the pieces are decoded.
 */
#include <gtest/gtest.h>

#include "tm_http/http_status.hpp"
#include "tm_http/limits.hpp"
#include "tm_http/uri.hpp"

namespace {

using namespace tm_http;

// A broken escape keeps its percent sign and decoding resumes at the next byte: in "%%41" the
// first % stays and %41 still becomes A.
TEST(PercentDecode, EscapesBecomeBytesAndBrokenOnesStay) {
  struct Case {
    std::string_view in;
    bool plus;
    // A std::string so that the %00 row can hold a NUL byte; it is built with an explicit length
    // of 2, as a plain literal would end at the NUL.
    std::string out;
  } cases[] = {
      {"a%2Fb", false, "a/b"},   {"%41%62", false, "Ab"},        {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"100%", false, "100%"},   {"%4", false, "%4"},            {"%zz%41", false, "%zzA"},
      {"a+b", false, "a+b"},     {"a+b%2B", true, "a b+"},       {"%00x", false, std::string("\0x", 2)},
      {"", false, ""},           {"%%41", false, "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

// Splitting comes before decoding, so "/%2F%2F" is one segment "//" and not an empty path. A plus
// sign stays as it is in a path.
TEST(SplitPathSegments, EmptySegmentsAreSkippedAndEachIsDecoded) {
  struct Case {
    std::string_view path;
    std::vector<std::string> segs;
  } cases[] = {
      {"/", {}},
      {"", {}},
      {"/api/0/info", {"api", "0", "info"}},
      {"//api///0/", {"api", "0"}},
      {"/b/a%2Fb", {"b", "a/b"}},
      {"/%2F%2F", {"//"}},
      {"/a%20b/+", {"a b", "+"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_segments(c.path), c.segs) << c.path;
}

// Empty pieces between ampersands give no field, a name without "=" gets an empty value, and
// repeated names are kept in order. In "%3D=%26" only the bare "=" separates, giving the name "="
// and the value "&".
TEST(DecodeForm, FieldsSplitAtAmpersandAndFirstEquals) {
  using F = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view query;
    F fields;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"&&flag&", {{"flag", ""}}},
      {"start=2024-01-01T00%3A00%3A00%2B01%3A00", {{"start", "2024-01-01T00:00:00+01:00"}}},
      {"q=a+b&q=c", {{"q", "a b"}, {"q", "c"}}},
      {"%3D=%26", {{"=", "&"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form(c.query), c.fields) << c.query;
}

TEST(SplitTarget, QueryStartsAtTheFirstQuestionMark) {
  auto [p1, q1] = split_target("/a?b?c");
  EXPECT_EQ(p1, "/a");
  EXPECT_EQ(q1, "b?c");
  auto [p2, q2] = split_target("/a");
  EXPECT_EQ(p2, "/a");
  EXPECT_FALSE(q2.has_value());
  auto [p3, q3] = split_target("/a?");
  // A bare "?" gives a present but empty query, unlike "/a" above, which has none; nullopt would
  // fail this comparison.
  EXPECT_EQ(q3, "");
}

// A kind without a limit of its own, here "other", gets 1048576 bytes.
TEST(Limits, DefaultsByKindAndOverrides) {
  Limits l;
  struct Case {
    std::string_view kind;
    std::uint64_t bytes;
  } cases[] = {{"form", 32768},   {"data-form", 2097152}, {"file", 1048576},    {"string", 8192},
               {"bytes", 8192},   {"json", 1048576},      {"msgpack", 1048576}, {"other", 1048576}};
  for (const auto& c : cases) EXPECT_EQ(l.get(c.kind), c.bytes) << c.kind;
  l.set("json", 1000000000).set("data-form", 1000000000);
  EXPECT_EQ(l.get("json"), 1000000000u);
  EXPECT_EQ(l.get("data-form"), 1000000000u);
  // Kinds match by whole name: raising "data-form" leaves "form" alone.
  EXPECT_EQ(l.get("form"), 32768u);
}

TEST(Status, ReasonPhrasesAndBodylessStatuses) {
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(599), "Unknown");
  for (int s : {100, 101, 204, 304}) EXPECT_TRUE(status_forbids_body(s)) << s;
  // 205 counts as allowing a body, unlike 204.
  for (int s : {200, 201, 205, 400, 404, 500}) EXPECT_FALSE(status_forbids_body(s)) << s;
}

}  // namespace
