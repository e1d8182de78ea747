// skip_value() and next_raw_key() walk the text without building values; they
// must accept, refuse and place errors exactly as read_value() and next_key().
#include "tm_models/field_readers.hpp"
#include "tm_models/json.hpp"
#include "tm_models/json_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tm_models {
namespace {

std::string outcome(const JsonReader::Result<void>& r) { return r ? "ok" : r.error().to_string(); }

// Wraps `inner` in that many arrays, so the total depth is `levels` plus the depth of `inner`
// itself: nested(126, "{}") is 127 levels deep.
std::string nested(int levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Texts for every branch of the grammar; each is also cut short and has its
// bytes replaced one at a time, so that every error of the reader is reached.
std::vector<std::string> seed_texts() {
  return {
      "null", "true", "false", " \n\t\r 12 ", "-0", "0", "-12.5e+3", "1E-2", "18446744073709551616",
      "-9223372036854775809", "1e400", "1e-400", "0.1",
      R"("plain")", R"("0123456789abcdefghijklmnopqrstuvwxyz/ABC")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\uD83D\uDE00")", R"("\ud800\u0041")",
      "\"gr\xC3\xBC\xC3\x9F \xE6\x97\xA5 \xF0\x9F\x98\x80\"",
      R"([1, [2, [3]], {"a": [true, null]}, "x"])",
      R"({"a": 1, "b": {"c": "}{", "d": [{}]}, "a": "dup"})",
      "{ \"k\\u0041\" : [ ] ,\n \"\" : { } }",
      nested(4, "{\"x\":[{}]}"),
  };
}

// Returns the seed, each shorter prefix down to the empty text, and a copy for each pairing of a
// position with a replacement byte. With 18 entries in the byte list, "null" gives 1 + 4 + 72 = 77
// texts.
std::vector<std::string> variants(const std::string& seed) {
  std::vector<std::string> out{seed};
  for (std::size_t n = 0; n < seed.size(); ++n) out.push_back(seed.substr(0, n));
  // Structural and number characters, a control byte, 0xFF (which UTF-8 never uses), a space and
  // NUL.
  const std::string bytes = std::string("\"\\,:[]{}x0-.e\x01\xff ", 17) + std::string(1, '\0');
  for (std::size_t i = 0; i < seed.size(); ++i) {
    for (char b : bytes) {
      std::string t = seed;
      t[i] = b;
      out.push_back(t);
    }
  }
  return out;
}

TEST(JsonReader, SkipValueChecksAsReadValueDoes) {
  // Counted so that the comparison can't pass merely because the variants were all refused or all
  // accepted.
  std::size_t refused = 0, total = 0;
  for (const auto& seed : seed_texts()) {
    for (const auto& t : variants(seed)) {
      // Two readers over the same text, so neither call can move the other's position.
      JsonReader read(t), skip(t);
      auto v = read.read_value();
      auto s = skip.skip_value();
      ++total;
      ASSERT_EQ(s.has_value(), v.has_value()) << t;
      if (!v) {
        ++refused;
        EXPECT_EQ(s.error().to_string(), v.error().to_string()) << t;
        EXPECT_EQ(s.error().kind, v.error().kind) << t;
      }
      // Checked after failures as well: both must stop at the same byte whether or not they
      // accept.
      EXPECT_EQ(skip.index(), read.index()) << t;
      // A value can be fine and the text still wrong: "0 1" reads as 0, and only end() refuses the
      // 1.
      if (v) {
        EXPECT_EQ(outcome(skip.end()), outcome(read.end())) << t;
      }
    }
  }
  // The variants must reach both sides of the grammar.
  EXPECT_GT(refused, total / 4);
  EXPECT_LT(refused, total);
}

TEST(JsonReader, SkipValueKeepsTheDepthLimit) {
  // Depth 127 is the deepest accepted. In the two lists, the outer bracket plus 124 arrays plus
  // the object and its inner array make 127, and 125 arrays make 128. A skip that failed to give
  // levels back after the first element would refuse both.
  const std::string texts[] = {
      nested(127, ""),
      nested(128, ""),
      nested(126, "{}"),
      nested(126, "{\"a\":[]}"),
      // Values skipped one after another each start from the reader's depth.
      "[" + nested(125, "1") + "," + nested(124, "{\"x\":[]}") + "]",
      "[" + nested(125, "1") + "," + nested(125, "{\"x\":[]}") + "]",
      std::string(1'000'000, '['),
  };
  for (const auto& t : texts) {
    JsonReader read(t), skip(t);
    auto v = read.read_value();
    auto s = skip.skip_value();
    // The text is cut in the message because one of the cases is a million brackets long.
    EXPECT_EQ(outcome(s), v ? "ok" : v.error().to_string()) << t.substr(0, 300);
    EXPECT_EQ(skip.index(), read.index());
  }
  const std::string deep = nested(128, "");
  JsonReader r(deep);
  // Column 128 is the bracket that would open the 128th level.
  EXPECT_EQ(outcome(r.skip_value()), "recursion limit exceeded at line 1 column 128");
}

// Walks an object's members with next_key() and next_raw_key() side by side.
void expect_same_keys(const std::string& t) {
  JsonReader a(t), b(t);
  auto ca = a.begin_map_only("a map");
  auto cb = b.begin_map_only("a map");
  ASSERT_EQ(ca.has_value(), cb.has_value()) << t;
  if (!ca) return;
  // Each reader needs its own flag. The loop never changes them after this, so it is left to the
  // calls to note that the first key has passed.
  bool first_a = true, first_b = true;
  for (;;) {
    auto ka = a.next_key(first_a);
    auto kb = b.next_raw_key(first_b);
    ASSERT_EQ(kb.has_value(), ka.has_value()) << t;
    EXPECT_EQ(b.index(), a.index()) << t;
    if (!ka) {
      EXPECT_EQ(kb.error().to_string(), ka.error().to_string()) << t;
      EXPECT_EQ(kb.error().kind, ka.error().kind) << t;
      return;
    }
    ASSERT_EQ(kb->has_value(), ka->has_value()) << t;
    // An empty optional inside a successful result marks the end of the object, as opposed to an
    // error.
    if (!*ka) return;
    const auto& raw = **kb;
    EXPECT_EQ(raw.escaped, raw.text.find('\\') != std::string_view::npos) << t;
    // The raw text comes without its quotes. Putting them back and decoding it as an ordinary
    // string must give the key that next_key() decoded.
    std::string quoted = "\"" + std::string(raw.text) + "\"";
    JsonReader decode(quoted);
    auto decoded = decode.read_string("a string");
    ASSERT_TRUE(decoded.has_value()) << t;
    EXPECT_EQ(*decoded, **ka) << t;
    // An error raised about the key must be placed at the same spot by both readers, so the raw
    // form has to remember where the key stood.
    EXPECT_EQ(b.at_key(data_error("x")).to_string(), a.at_key(data_error("x")).to_string()) << t;
    // The value has to be consumed on both sides before the next key can be asked for.
    auto sa = a.skip_value();
    auto sb = b.skip_value();
    if (!sa || !sb) return;  // value errors are the other test's
  }
}

TEST(JsonReader, RawKeysMatchDecodedKeys) {
  const std::string seeds[] = {
      R"({"a": 1, "b\"c": {"d": 2}, "": [], "\u00e9\ud83d\ude00": "x"})",
      "{ \"k\" :\n 1 , \"\xC3\xA9\\n\" : null }",
      R"({"a":1,"a":2})",
      "{}",
  };
  for (const auto& seed : seeds)
    for (const auto& t : variants(seed)) expect_same_keys(t);
}

TEST(JsonReader, RawKeyViewsTheText) {
  const std::string t = R"({ "plain" : 1, "a\"b\u0041" : 2 })";
  JsonReader r(t);
  ASSERT_TRUE(r.begin_map_only("a map"));
  bool first = true;
  auto k1 = r.next_raw_key(first);
  ASSERT_TRUE(k1 && *k1);
  EXPECT_EQ((*k1)->text, "plain");
  EXPECT_FALSE((*k1)->escaped);
  // Offset 3 is just past the brace, the space and the opening quote. Comparing pointers proves
  // that the key is a view into the text, not a copy, so it is valid only while the text lives.
  EXPECT_EQ((*k1)->text.data(), t.data() + 3);
  ASSERT_TRUE(r.skip_value());
  auto k2 = r.next_raw_key(first);
  ASSERT_TRUE(k2 && *k2);
  // Escapes stay as written; a caller that sees `escaped` set must decode before comparing names.
  EXPECT_EQ((*k2)->text, R"(a\"b\u0041)");
  EXPECT_TRUE((*k2)->escaped);
  ASSERT_TRUE(r.skip_value());
  auto end = r.next_raw_key(first);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// Nothing is converted to a boolean, neither a number nor the string "true". Only the message is
// compared, so the position is left out.
TEST(FieldReaders, BoolField) {
  struct Case { const char* text; const char* outcome; };
  const Case cases[] = {
      {"true", "true"},
      {" false", "false"},
      {"5", "invalid type: integer `5`, expected a boolean"},
      {"\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"null", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto b = read_bool_field(r);
    EXPECT_EQ(b ? (*b ? "true" : "false") : b.error().message, c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace tm_models
