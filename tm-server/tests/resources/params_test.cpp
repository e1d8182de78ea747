// The pure helpers of the resource routes: parameter readers, time
// parameters, the host-name rule, messages, the bulk delete body, setting keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tm_platform/log.hpp"
#include "tm_server/endpoints/events_write.hpp"
#include "tm_server/endpoints/hostname_rule.hpp"
#include "tm_server/endpoints/params.hpp"
#include "tm_server/endpoints/settings.hpp"
#include "tm_server/endpoints/time_param.hpp"

namespace {

using namespace tm_server::endpoints;

// The whole text must be a decimal number with at most one sign; leading zeros are allowed, spaces
// are not. A value one past either end of the signed 64-bit range gives no value instead of being
// clamped.
TEST(Params, SignedIds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"5", 5}, {"+5", 5}, {"-5", -5}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"5a", std::nullopt},
      {"abc", std::nullopt}, {"1.0", std::nullopt}, {" 5", std::nullopt}, {"+-5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64_param(c.text), c.want) << c.text;
}

// A plus sign is accepted but a minus is not. The largest value is 18446744073709551615, and one
// more gives no value.
TEST(Params, UnsignedLimits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0}, {"1", 1}, {"+3", 3}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
      {"x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_param(c.text), c.want) << c.text;
}

// Negative numbers and infinities are read successfully here; refusing them is left to the caller,
// which can then tell a negative value from an unreadable one. A number too large for a double,
// such as 1e999, becomes infinity, while hexadecimal and trailing units are refused.
TEST(Params, PulseTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"10", 10.0}, {"+2.5", 2.5}, {"-1", -1.0}, {"1e2", 100.0}, {".5", 0.5}, {"inf", inf},
      {"-Infinity", -inf}, {"INF", inf}, {"1e999", inf},
      {"abc", std::nullopt}, {"", std::nullopt}, {"5s", std::nullopt}, {"0x10", std::nullopt},
      {"--1", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f64_param(c.text), c.want) << c.text;
  // NaN is not equal even to itself, so these texts cannot be rows of the table above.
  for (const char* t : {"nan", "NaN", "-nan"}) {
    auto v = parse_f64_param(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
  auto negzero = parse_f64_param("-0");
  ASSERT_TRUE(negzero);
  // -0 compares equal to 0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(*negzero));
}

TEST(TimeParam, AcceptsRangeEndsAndOffsetsRefusesTheRest) {
  tm_platform::log::ScopedCapture capture;  // the refusals are warnings
  auto ok = [](const char* text) { return parse_time_param("starttime", std::string(text)); };
  // The result has two levels: the outer one tells success from refusal, the inner one whether a
  // time was given. An absent parameter is a success without a time.
  EXPECT_FALSE(parse_time_param("starttime", std::nullopt)->has_value());
  auto utc = ok("2024-05-01T09:00:00Z");
  auto offset = ok("2024-05-01T10:00:00+01:00");
  ASSERT_TRUE(utc && offset);
  // 10:00 at an offset of one hour is 09:00 in UTC, so both give the same instant.
  EXPECT_EQ(**utc, **offset);
  // These two are the lowest and highest instants that signed 64-bit nanoseconds since 1970 can
  // hold, and both are accepted.
  EXPECT_TRUE(ok("1677-09-21T00:12:43.145224192Z"));
  EXPECT_TRUE(ok("2262-04-11T23:47:16.854775807Z"));

  // Text that does not parse is reported with the parse reason, and text that parses but is out of
  // range is repeated as given. The last row is one nanosecond before the earliest accepted
  // instant.
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"starttime", "2024-05-01T09:00:00",
       "Failed to parse starttime, datetime needs to be in rfc3339 format: premature end of input"},
      {"starttime", "abc", "Failed to parse starttime, datetime needs to be in rfc3339 format: premature end of input"},
      {"endtime", "2024-13-01T09:00:00Z",
       "Failed to parse endtime, datetime needs to be in rfc3339 format: input is out of range"},
      {"endtime", "2024-05-01T09:00:00+0100",
       "Failed to parse endtime, datetime needs to be in rfc3339 format: input contains invalid characters"},
      {"endtime", "2024-05-01T09:00:00Zjunk",
       "Failed to parse endtime, datetime needs to be in rfc3339 format: trailing input"},
      {"starttime", "1600-01-01T00:00:00Z", "starttime 1600-01-01T00:00:00Z is outside the supported range (1677-2262)"},
      {"endtime", "2263-01-01T00:00:00+00:00",
       "endtime 2263-01-01T00:00:00+00:00 is outside the supported range (1677-2262)"},
      {"starttime", "1677-09-21T00:12:43.145224191Z",
       "starttime 1677-09-21T00:12:43.145224191Z is outside the supported range (1677-2262)"},
  };
  for (const auto& c : cases) {
    // Several rows expect the same message, so the log must be emptied for each row to find
    // exactly one.
    capture.sink().clear();
    auto r = parse_time_param(c.name, std::string(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(capture.sink().count(c.message, "tm_server::endpoints::bucket"), 1u) << "not logged once: " << c.message;
  }
}

// The texts are UTF-8 bytes, so whitespace beyond ASCII takes two or three of them. The literals
// are split before the b because it would otherwise be read as another digit of the hex escape.
TEST(HostnameRule, WhitespaceIsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool ws;
  } cases[] = {
      {"", false}, {"host", false}, {"my host", true}, {"a\tb", true}, {" !local", true},
      {"a\xc2\xa0" "b", true},      // U+00A0
      {"a\xe3\x80\x80" "b", true},  // U+3000
      {"a\xe2\x80\xa8" "b", true},  // U+2028
      {"a\xe2\x80\x8b" "b", false}, // U+200B is not White_Space
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_unicode_whitespace(c.text), c.ws) << c.text;
}

// Quotes, backslashes and control characters are escaped, and invisible characters become their
// code point in hex without leading zeros. Visible letters beyond ASCII stay as they are. The
// explicit length of 3 keeps the zero byte inside the string.
TEST(HostnameRule, EscapedLiteral) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"my host", R"("my host")"},
      {"a\tb\r\n", R"("a\tb\r\n")"},
      {std::string("n\0l", 3), R"("n\0l")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\xc2\xa0" "b", R"("a\u{a0}b")"},
      {"x\x01", R"("x\u{1}")"},
      {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},  // format character
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped_literal(c.text), c.want);
}

TEST(Messages, NegativeDurationAndPulseTime) {
  using tm_models::Span;
  // The message cuts towards zero at whole milliseconds: -1'999'999 nanoseconds is -1.999999 ms
  // and shows as -0.001s, while -500'000 is half a millisecond and shows as 0s without a sign.
  struct D {
    std::int64_t nanos;
    const char* want;
  } durations[] = {
      {-1'500'000'000, "Invalid event: duration must be non-negative, got -1.5s"},
      {-2'000'000'000, "Invalid event: duration must be non-negative, got -2s"},
      {-500'000, "Invalid event: duration must be non-negative, got 0s"},
      {-1'999'999, "Invalid event: duration must be non-negative, got -0.001s"},
  };
  for (const auto& d : durations) EXPECT_EQ(negative_duration_message(Span::from_nanos(d.nanos)), d.want);
  EXPECT_EQ(negative_pulsetime_message(-1), "Invalid pulsetime: must be non-negative, got -1");
  EXPECT_EQ(negative_pulsetime_message(-0.5), "Invalid pulsetime: must be non-negative, got -0.5");
  EXPECT_EQ(negative_pulsetime_message(-std::numeric_limits<double>::infinity()),
            "Invalid pulsetime: must be non-negative, got -inf");
}

TEST(BulkDeleteRequest, Shapes) {
  using K = tm_models::JsonErrorKind;
  // The kind matters only in rows without ids. Accepted rows show that order and duplicates are
  // kept and that other keys, even nested ones, are skipped.
  struct Case {
    const char* text;
    std::optional<std::vector<std::int64_t>> ids;
    K kind = K::Data;
  } cases[] = {
      {R"({"ids":[1,2,2]})", std::vector<std::int64_t>{1, 2, 2}},
      {R"({"ids":[]})", std::vector<std::int64_t>{}},
      {R"({"ids":[1],"other":true})", std::vector<std::int64_t>{1}},
      {R"({"other":{"x":[1]},"ids":[-9223372036854775808]})", std::vector<std::int64_t>{INT64_MIN}},
      {R"([[4]])", std::nullopt, K::Data},
      {R"({})", std::nullopt, K::Data},
      {R"({"ids":[1],"ids":[2]})", std::nullopt, K::Data},
      {R"({"ids":[1.5]})", std::nullopt, K::Data},
      {R"({"ids":[1e3]})", std::nullopt, K::Data},
      {R"({"ids":["1"]})", std::nullopt, K::Data},
      {R"({"ids":[null]})", std::nullopt, K::Data},
      {R"({"ids":[9223372036854775808]})", std::nullopt, K::Data},
      {R"({"ids":5})", std::nullopt, K::Data},
      {R"(5)", std::nullopt, K::Data},
      {R"({"ids":[1])", std::nullopt, K::Eof},
      {R"({"ids":[1]} x)", std::nullopt, K::Syntax},
      {"", std::nullopt, K::Eof},
  };
  for (const auto& c : cases) {
    auto r = read_bulk_delete_request(c.text);
    if (c.ids) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->ids, *c.ids) << c.text;
      EXPECT_EQ(r->count, c.ids->size()) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // What is compared is whether the JSON was sound but of the wrong shape, or the text itself
      // was broken. The delete route answers the first with 422 and the second with 400.
      EXPECT_EQ(r.error().is_data(), c.kind == K::Data) << c.text << ": " << r.error().to_string();
    }
  }
}

TEST(BulkDeleteRequest, KeepsOnlyTheFirstIdsButCountsAll) {
  // The second argument caps how many ids are kept, not how many are read. Here 5, 6 and 7 are
  // kept while the count goes on to 5, so a caller can report the true size of an oversized
  // request without holding all its ids.
  auto r = read_bulk_delete_request(R"({"ids":[5,6,7,7,8]})", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids, (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(r->count, 5u);
  // A bad element after the kept ones still refuses the body.
  EXPECT_FALSE(read_bulk_delete_request(R"({"ids":[1,2,"x"]})", 1));
}

TEST(SettingsKey, LimitCountsBytes) {
  EXPECT_EQ(*settings_key("a"), "settings.a");
  EXPECT_EQ(*settings_key("a/b%_"), "settings.a/b%_");
  // 127 bytes is the longest key accepted; the prefix is not part of that length.
  EXPECT_EQ(*settings_key(std::string(127, 'k')), "settings." + std::string(127, 'k'));
  std::string three_byte;
  for (int i = 0; i < 43; ++i) three_byte += "\xe6\x97\xa5";  // 43 characters, 129 bytes
  // Both keys are too long in bytes: 128 is one over the limit, and the 43 characters of three
  // bytes each make 129, though a count of characters would let them through.
  for (const std::string& k : {std::string(128, 'k'), three_byte}) {
    auto r = settings_key(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Too long key");
  }
}

}  // namespace
