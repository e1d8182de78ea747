// The member scan against the full reader: it may leave a text to the reader,
// but whenever it answers, it must find the same object the reader builds.
#include "data_members.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tm_models/json.hpp"
#include "tm_models/json_reader.hpp"

namespace tm_datastore {
namespace {

using tm_models::Json;

std::string nested(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

// A member's name as the reader decodes it.
std::string decoded_name(const DataMember& m) {
  std::string quoted = "\"" + std::string(m.name) + "\"";
  tm_models::JsonReader r(quoted);
  auto s = r.read_string("a string");
  EXPECT_TRUE(s.has_value()) << quoted;
  return s ? *s : std::string();
}

// Checks an answer of the scan against the parsed object.
void expect_same_object(const std::string& text, const std::vector<DataMember>& members) {
  auto full = tm_models::parse_json(text);
  ASSERT_TRUE(full.has_value()) << "scan accepted a text the reader refuses: " << text;
  ASSERT_TRUE(full->is_object()) << text;
  // Names: the object's keys are the members' names without repeats.
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(decoded_name(m));
  std::vector<std::string> unique = names;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::vector<std::string> keys;
  for (const auto& [k, v] : full->items()) keys.push_back(k);
  EXPECT_EQ(unique, keys) << text;
  // Values: the last member of each name is the kept one, and its form holds.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (std::find(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(), names[i]) != names.end()) continue;
    const DataMember& m = members[i];
    const Json& kept = full->at(names[i]);
    auto value = tm_models::parse_json(m.value);
    ASSERT_TRUE(value.has_value()) << text << " member " << names[i];
    EXPECT_TRUE(tm_models::json_equal(*value, kept)) << text << " member " << names[i];
    EXPECT_EQ(m.name_escaped, m.name.find('\\') != std::string_view::npos) << text;
    switch (m.form) {
      case DataMember::Form::PlainString:
        ASSERT_TRUE(kept.is_string()) << text;
        EXPECT_EQ(m.value.substr(1, m.value.size() - 2), kept.get<std::string>()) << text;
        break;
      case DataMember::Form::Verbatim:
        EXPECT_EQ(std::string(m.value), tm_models::to_json_text(kept)) << text;
        break;
      case DataMember::Form::Other:
        break;
    }
  }
}

enum class Want {
  Scanned,  // the scan answers
  Refused,  // the scan says no, and the reader refuses the text or finds no object
};

struct Case {
  std::string text;
  Want want;
};

TEST(DataMembers, AgreesWithTheReader) {
  const Case cases[] = {
      // Shapes and whitespace.
      {"{}", Want::Scanned},
      {" \t\r\n{ \n}\r\n", Want::Scanned},
      {"{\"app\":\"editor\",\"title\":\"Editor - file1.cpp, line 3\"}", Want::Scanned},
      {"\n{\t\"a\" :\r 1 , \"b\":[ ] ,\"c\":{ } }\n", Want::Scanned},
      {"{\"\":\"\"}", Want::Scanned},
      // Names with escapes, \u sequences and surrogate pairs.
      {R"({"a\"b":1,"c\\d":2,"e\/f":3})", Want::Scanned},
      {R"({"\u00e9t\u00C9":"x","caf\u00e9":"y"})", Want::Scanned},
      {R"({"k":"\ud83d\ude00","\uD83D\uDE00":"\u0000\b\f\n\r\t"})", Want::Scanned},
      {R"({"k":"\udc00"})", Want::Refused},
      {R"({"k":"\ud800"})", Want::Refused},
      {R"({"k":"\ud800\u0041"})", Want::Refused},
      {R"({"k":"\ud800\n"})", Want::Refused},
      {R"({"k":"\u12"})", Want::Refused},
      {R"({"k":"\u12g4"})", Want::Refused},
      {R"({"k":"\x"})", Want::Refused},
      {R"({"k":"\)", Want::Refused},
      // Strings that hold brackets, quotes and commas inside nested values.
      {R"({"o":{"x":"}{\"][","y":[1,"]",{"}":[]}]},"a":"},{","b":[["{"]]})", Want::Scanned},
      {R"({"o":{"a":1,"a":2}})", Want::Scanned},
      // Duplicate names: the last one counts.
      {R"({"a":1,"b":2,"a":"x"})", Want::Scanned},
      {R"({"a":"x","a":{"k":1},"a":[1]})", Want::Scanned},
      // Literals.
      {R"({"t":true,"f":false,"z":null})", Want::Scanned},
      {R"({"t":tru})", Want::Refused},
      {R"({"z":nul})", Want::Refused},
      {R"({"t":truex})", Want::Refused},
      {R"({"t":TRUE})", Want::Refused},
      // Numbers: verbatim integers, the ones the writer rewrites, bad forms.
      {R"({"a":0,"b":-1,"c":123456789012345678,"d":-123456789012345678})", Want::Scanned},
      {R"({"a":1234567890123456789,"b":18446744073709551615,"c":18446744073709551616})", Want::Scanned},
      {R"({"a":-9223372036854775808,"b":-9223372036854775809})", Want::Scanned},
      {R"({"a":-0,"b":1.0,"c":1e2,"d":1E+2,"e":-1.5e-3,"f":0.1,"g":3.5})", Want::Scanned},
      {R"({"n":1e400})", Want::Refused},
      {R"({"n":-1e400})", Want::Refused},
      {R"({"n":1e-400})", Want::Scanned},
      {R"({"n":01})", Want::Refused},
      {R"({"n":-})", Want::Refused},
      {R"({"n":1.})", Want::Refused},
      {R"({"n":.5})", Want::Refused},
      {R"({"n":1e})", Want::Refused},
      {R"({"n":+1})", Want::Refused},
      {R"({"n":1x})", Want::Refused},
      // Bad structure, other top-level values, trailing text.
      {R"({"a":1,})", Want::Refused},
      {R"({,"a":1})", Want::Refused},
      {R"({"a" 1})", Want::Refused},
      {R"({"a":})", Want::Refused},
      {R"({a:1})", Want::Refused},
      {R"({"a":[1,]})", Want::Refused},
      {R"({"a":[1 2]})", Want::Refused},
      {R"({"a":1)", Want::Refused},
      {R"({"a":1}})", Want::Refused},
      {R"({"a":1} x)", Want::Refused},
      {R"({"a":1}{})", Want::Refused},
      {"", Want::Refused},
      {"   ", Want::Refused},
      {R"([{"a":1}])", Want::Refused},
      {R"("{\"a\":1}")", Want::Refused},
      {"null", Want::Refused},
      {"12", Want::Refused},
      // Control characters, bytes outside strings and UTF-8.
      {"{\"a\":\"x\x01y\"}", Want::Refused},
      {"{\"a\":\"x\ty\"}", Want::Refused},
      {std::string("{\"a\":\"x\0y\"}", 11), Want::Refused},
      {std::string("{\"a\":1}\0", 8), Want::Refused},
      {"{\"a\":\"x\x7fy\"}", Want::Scanned},
      {"{\"gr\xC3\xBC\xC3\x9F" "e\":\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"}", Want::Scanned},
      {"{\"a\":\"\xC3\"}", Want::Refused},
      {"{\"a\":\"\xC3(\"}", Want::Refused},
      {"{\"a\":\"\xC0\xAF\"}", Want::Refused},
      {"{\"a\":\"\xE0\x80\xAF\"}", Want::Refused},
      {"{\"a\":\"\xED\xA0\x80\"}", Want::Refused},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", Want::Refused},
      {"{\"a\":\"\xF8\x88\x80\x80\x80\"}", Want::Refused},
      {"{\"a\":\"\x80\"}", Want::Refused},
      {"{\"\xFF\":1}", Want::Refused},
      // Nesting: the reader's own limit applies.
      {"{\"d\":" + nested(30, "\"}\"") + "}", Want::Scanned},
      {"{\"d\":" + nested(31, "1") + "}", Want::Scanned},
      {"{\"d\":" + nested(32, "1") + "}", Want::Scanned},
      {"{\"d\":" + nested(126, "1") + "}", Want::Scanned},
      {"{\"d\":" + nested(126, "{}") + "}", Want::Refused},
      {"{\"d\":" + nested(125, "{\"x\":[1]}") + "}", Want::Refused},
      {"{\"d\":" + nested(127, "1") + "}", Want::Refused},
      {"{\"d\":" + nested(200, "1") + "}", Want::Refused},
  };
  for (const auto& c : cases) {
    std::vector<DataMember> members;
    bool scanned = scan_data_members(c.text, members);
    EXPECT_EQ(scanned, c.want == Want::Scanned) << c.text;
    if (scanned) {
      expect_same_object(c.text, members);
      continue;
    }
    auto full = tm_models::parse_json(c.text);
    EXPECT_FALSE(full.has_value() && full->is_object()) << "scan refused an object the reader accepts: " << c.text;
  }
}

TEST(DataMembers, MembersInTextOrderWithTheirForms) {
  std::vector<DataMember> members;
  ASSERT_TRUE(scan_data_members(R"({ "b" : "x" , "a\"":-5,"c":{"k":[1]},"b":1.5,"e":"q\"","t":true })", members));
  ASSERT_EQ(members.size(), 6u);
  using F = DataMember::Form;
  const struct {
    const char* name;
    const char* value;
    bool escaped;
    F form;
  } want[] = {
      {"b", "\"x\"", false, F::PlainString}, {"a\\\"", "-5", true, F::Verbatim},
      {"c", "{\"k\":[1]}", false, F::Other}, {"b", "1.5", false, F::Other},
      {"e", "\"q\\\"\"", false, F::Other},   {"t", "true", false, F::Verbatim},
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].name, want[i].name) << i;
    EXPECT_EQ(members[i].value, want[i].value) << i;
    EXPECT_EQ(members[i].name_escaped, want[i].escaped) << i;
    EXPECT_EQ(members[i].form, want[i].form) << i;
  }
  // A new scan starts from an empty list.
  ASSERT_TRUE(scan_data_members("{}", members));
  EXPECT_TRUE(members.empty());
}

}  // namespace
}  // namespace tm_datastore
