/*
 * Checks how the value type of the query language behaves as display text, as JSON, in
 * comparisons, in conversion to a plain JSON value and when copied. Small builders make the
 * values, and most tests loop over a table and compare the result, or the error, with exact text.
 * The display text is tested first and then used to label failures and to build expected messages,
 * so a fault there can surface in later tests as well. Function values get dummy bodies that the
 * tests never call. The last test nests lists very deeply, which rules out one stack frame per
 * level.
 */
#include "tm_query/datatype.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tm_query {
namespace {

using tm_models::Event;
using tm_models::Instant;
using tm_models::Json;
using tm_models::Span;

DataType num(double x) { return DataType(x); }
// The explicit std::string matters: in overload resolution a bare character pointer converts to
// bool more readily than to std::string, which could make a Bool out of the text.
DataType str(const char* s) { return DataType(std::string(s)); }
DataType list(std::vector<DataType> items) { return DataType(DataType::List(std::move(items))); }
DataType dict(std::vector<std::pair<std::string, DataType>> entries) {
  DataType::Dict d;
  for (auto& [k, v] : entries) d.emplace(k, std::move(v));
  return DataType(std::move(d));
}

// The two kinds of function value need bodies with different signatures: this one owns its
// arguments, the next sees them through pointers to const values. In text both kinds look the
// same, `Function(name)`.
QueryResult dummy_fn(std::vector<DataType>, const VarEnv&, const tm_datastore::Datastore&) { return DataType(); }
QueryResult dummy_ref_fn(std::span<const DataType* const>, const VarEnv&, const tm_datastore::Datastore&) {
  return DataType();
}

// The time is given in seconds since 1970 plus nanoseconds, and must be valid because the result
// is dereferenced unchecked. The duration is fixed at 5.25 seconds, which the expected texts below
// repeat as `secs: 5, nanos: 250000000`.
Event make_event(std::optional<std::int64_t> id, std::int64_t secs, std::uint32_t nanos, Json data) {
  Event e;
  e.id = id;
  e.timestamp = *Instant::from_fields(secs, nanos);
  e.duration = *Span::from_parts(5, 250'000'000);
  e.data = std::move(data);
  return e;
}

// Uses EXPECT because ASSERT can only be used in functions returning void. After a failure the
// caller still gets whatever was written so far, and its own comparison then runs on that.
std::string json_of(const DataType& v) {
  std::string out;
  auto r = v.serialize_json(out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return out;
}

TEST(DataTypeText, TextForms) {
  // Strings are shown raw, with quotes and line feeds unescaped, while dict keys are quoted and
  // escaped. Numbers are written out in digits at any size shown here, so 1e21 has no exponent,
  // unlike in JSON.
  const std::vector<std::pair<DataType, std::string>> cases = {
      {DataType(), "None()"},
      {DataType(true), "Bool(true)"},
      {DataType(false), "Bool(false)"},
      {num(1), "Number(1)"},
      {num(-3), "Number(-3)"},
      {num(1.5), "Number(1.5)"},
      {num(1e21), "Number(1000000000000000000000)"},
      {num(1e-7), "Number(0.0000001)"},
      {num(-0.0), "Number(-0)"},
      {num(NAN), "Number(NaN)"},
      {num(INFINITY), "Number(inf)"},
      {num(-INFINITY), "Number(-inf)"},
      {str("a\"b"), "String(a\"b)"},
      {str("line\nfeed"), "String(line\nfeed)"},
      {list({}), "List([])"},
      {list({num(1), str("x"), list({DataType()})}), "List([Number(1), String(x), List([None()])])"},
      {dict({}), "Dict({})"},
      {dict({{"a\"b", num(2)}}), "Dict({\"a\\\"b\": Number(2)})"},
      {DataType(Function{"query_bucket", dummy_fn}), "Function(query_bucket)"},
      {DataType(FunctionRef{"print", dummy_ref_fn}), "Function(print)"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.fmt_display(), text);
}

TEST(DataTypeText, DictTextHoldsEveryEntryOnce) {
  // The entry order is unspecified; each entry appears once, comma-separated.
  const std::string t = dict({{"b", num(1)}, {"a", str("x")}}).fmt_display();
  // Two entries can come in two orders, and both are accepted. Comparing with a single fixed text
  // would tie the test to the order of the container.
  EXPECT_TRUE(t == "Dict({\"a\": String(x), \"b\": Number(1)})" || t == "Dict({\"b\": Number(1), \"a\": String(x)})")
      << t;
}

// Event data has its own text form: strings inside it are quoted, `String("vim")`, where a plain
// value gives `String(vim)`. The keys come out sorted, not in the order set here, and the integer
// 3 stays distinct from 1.0.
TEST(DataTypeText, EventDebugText) {
  Json data = Json::object();
  data["app"] = "vim";
  data["n"] = 3;
  data["f"] = 1.0;
  data["l"] = Json::array({true, nullptr});
  const DataType e(make_event(7, 1714558830, 500'000'000, data));
  EXPECT_EQ(e.fmt_display(),
            "Event(Event { id: Some(7), timestamp: 2024-05-01T10:20:30.500Z, duration: Duration { secs: 5, nanos: "
            "250000000 }, data: {\"app\": String(\"vim\"), \"f\": Number(1.0), \"l\": Array [Bool(true), Null], "
            "\"n\": Number(3)} })");
  // The fraction is printed in groups of three digits, with as many groups as the value needs:
  // none for 0, six digits for 120000 ns, nine for 1 ns, and three for the half second above.
  const std::vector<std::pair<std::uint32_t, std::string>> fractions = {
      {0, "2024-05-01T10:20:30Z"},
      {120'000, "2024-05-01T10:20:30.000120Z"},
      {1, "2024-05-01T10:20:30.000000001Z"},
  };
  for (const auto& [nanos, ts] : fractions) {
    const std::string t = event_fmt_debug(make_event(std::nullopt, 1714558830, nanos, Json::object()));
    EXPECT_EQ(t, "Event { id: None, timestamp: " + ts + ", duration: Duration { secs: 5, nanos: 250000000 }, data: {} }");
  }
}

TEST(DataTypeJson, JsonForms) {
  // None is written as an empty list; null is kept for numbers that are not finite. Whole numbers
  // keep `.0`, and the exponent form starts at 1e16 and, for small values, appears at 1e-6 but not
  // yet at 0.00001. Dict keys are sorted by byte, so "B" precedes "a" and the accented key comes
  // last. Control characters are escaped, but 0x7f and UTF-8 bytes pass through unchanged.
  const std::vector<std::pair<DataType, std::string>> cases = {
      {DataType(), "[]"},
      {list({}), "[]"},
      {dict({}), "{}"},
      {DataType(true), "true"},
      {num(1), "1.0"},
      {num(-0.0), "-0.0"},
      {num(0.0), "0.0"},
      {num(1e15), "1000000000000000.0"},
      {num(1e16), "1e16"},
      {num(123.456), "123.456"},
      {num(0.5), "0.5"},
      {num(0.00001), "0.00001"},
      {num(0.000001), "1e-6"},
      {num(1.5e-7), "1.5e-7"},
      {num(-2.5e300), "-2.5e300"},
      {num(NAN), "null"},
      {num(INFINITY), "null"},
      {num(-INFINITY), "null"},
      {str("q\"b\\s\b\t\n\f\r\x01\x1f\x7f\xc3\xa9"), "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\""},
      {list({DataType(), num(2), list({str("a")})}), "[[],2.0,[\"a\"]]"},
      {dict({{"b", num(1)}, {"a", DataType()}, {"\xc3\xa9", DataType(false)}, {"B", list({})}}),
       "{\"B\":[],\"a\":[],\"b\":1.0,\"\xc3\xa9\":false}"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json_of(v), text) << v.fmt_display();

  Json data = Json::object();
  data["k"] = "v";
  const Event ev = make_event(3, 1714558830, 0, data);
  // Ties an event inside a list to the event's own writer, so the two outputs cannot drift apart.
  EXPECT_EQ(json_of(list({DataType(ev)})), "[" + ev.to_json() + "]");
}

// The message names the function itself, however deep it sits, and not the list or dict around it.
// Writable items before it do not prevent the error.
TEST(DataTypeJson, FunctionValuesCannotBeWritten) {
  const DataType f(Function{"flood", dummy_fn});
  const std::vector<std::pair<DataType, std::string>> cases = {
      {f, "cannot write Function(flood) as JSON"},
      {list({num(1), DataType(FunctionRef{"print", dummy_ref_fn})}), "cannot write Function(print) as JSON"},
      {dict({{"a", num(1)}, {"z", f}}), "cannot write Function(flood) as JSON"},
  };
  for (const auto& [v, msg] : cases) {
    std::string out;
    auto r = v.serialize_json(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), msg);
  }
}

// Of the two comparisons, `compare_eq` reports operands of different kinds as an error, while `eq`
// answers false for them. For operands of the same kind they must agree.
TEST(DataTypeEquality, CompareEqAndEq) {
  const DataType f(Function{"f", dummy_fn});
  Json d1 = Json::object();
  d1["a"] = 1;
  Json d2 = Json::object();
  d2["a"] = 1.0;
  struct Case {
    DataType a, b;
    bool equal;
  };
  // The error for different kinds applies only at the top level. Inside a list or dict a mismatch
  // just makes the containers unequal, as with `[1]` and `["1"]`, and so do two equal functions.
  // There is no tolerance for numbers: 1.0000000000000002 is the next double after 1 and differs
  // from it.
  const std::vector<Case> same_kind = {
      {DataType(), DataType(), true},
      {DataType(true), DataType(true), true},
      {DataType(true), DataType(false), false},
      {num(0.0), num(-0.0), true},
      {num(NAN), num(NAN), false},
      {num(1), num(1.0000000000000002), false},
      {str("a"), str("a"), true},
      {str("a"), str("A"), false},
      // The id is not compared; number kinds in the data are.
      {DataType(make_event(1, 100, 0, d1)), DataType(make_event(2, 100, 0, d1)), true},
      {DataType(make_event(1, 100, 0, d1)), DataType(make_event(1, 100, 0, d2)), false},
      {DataType(make_event(1, 100, 0, d1)), DataType(make_event(1, 101, 0, d1)), false},
      {list({num(1), str("x")}), list({num(1), str("x")}), true},
      {list({num(1)}), list({str("1")}), false},
      {list({num(1)}), list({num(1), num(1)}), false},
      {list({f}), list({f}), false},
      {dict({{"a", num(1)}, {"b", list({})}}), dict({{"b", list({})}, {"a", num(1)}}), true},
      {dict({{"a", num(1)}}), dict({{"b", num(1)}}), false},
      {dict({{"a", num(1)}}), dict({{"a", DataType(true)}}), false},
      {dict({{"a", num(1)}}), dict({{"a", num(1)}, {"b", num(1)}}), false},
  };
  for (const auto& c : same_kind) {
    auto r = DataType::compare_eq(c.a, c.b);
    ASSERT_TRUE(r.has_value()) << c.a.fmt_display() << " vs " << c.b.fmt_display();
    EXPECT_EQ(*r, c.equal) << c.a.fmt_display() << " vs " << c.b.fmt_display();
    EXPECT_EQ(DataType::eq(c.a, c.b), c.equal);
  }

  // Functions count as a mismatch even against themselves, which is why `{f, f}` is in this table.
  const std::vector<std::pair<DataType, DataType>> mismatched = {
      {num(1), str("1")},
      {DataType(), list({})},
      {DataType(true), num(1)},
      {f, f},
      {DataType(FunctionRef{"p", dummy_ref_fn}), f},
      {list({}), dict({})},
  };
  for (const auto& [a, b] : mismatched) {
    auto r = DataType::compare_eq(a, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, QueryErrorKind::InvalidType);
    EXPECT_EQ(r.error().message,
              "Cannot compare values of different types " + a.fmt_display() + " and " + b.fmt_display());
    EXPECT_FALSE(DataType::eq(a, b));
  }
  // The loop builds its expected text with `fmt_display` and would follow a change there. This
  // line spells one message out in full.
  EXPECT_EQ(DataType::compare_eq(num(1), str("1")).error().message,
            "Cannot compare values of different types Number(1) and String(1)");
}

TEST(DataTypeJsonValue, ConvertsPlainValues) {
  auto r = DataType::to_json_value(list({DataType(), DataType(true), num(2), str("s"), list({num(0.5)})}));
  ASSERT_TRUE(r.has_value());
  // None becomes null here, although `serialize_json` writes it as an empty list. The two
  // conversions are not interchangeable.
  Json want = Json::array({nullptr, true, 2.0, "s", Json::array({0.5})});
  EXPECT_TRUE(tm_models::json_equal(*r, want));
  // Integral numbers stay doubles (1 differs from 1.0 for the transforms).
  EXPECT_TRUE((*r)[2].is_number_float());

  // The message shows the innermost value that was refused, not the list holding it. In the last
  // row the dict nested in the second item is met before the function in the third, so the dict is
  // named. NaN is refused because JSON has no such number.
  const std::vector<std::pair<DataType, std::string>> refused = {
      {dict({{"a", num(1)}}), "Dict({\"a\": Number(1)})"},
      {DataType(make_event(std::nullopt, 0, 0, Json::object())),
       "Event(Event { id: None, timestamp: 1970-01-01T00:00:00Z, duration: Duration { secs: 5, nanos: 250000000 }, "
       "data: {} })"},
      {DataType(Function{"f", dummy_fn}), "Function(f)"},
      {num(NAN), "Number(NaN)"},
      {list({num(1), list({str("x"), dict({})}), DataType(Function{"f", dummy_fn})}), "Dict({})"},
  };
  for (const auto& [v, shown] : refused) {
    auto e = DataType::to_json_value(v);
    ASSERT_FALSE(e.has_value()) << shown;
    EXPECT_EQ(e.error().kind, QueryErrorKind::InvalidFunctionParameters);
    EXPECT_EQ(e.error().message, "Query support for parsing values is limited, does not support parsing " + shown);
  }
}

TEST(DataTypeCopy, CopiesAreDeepAndIndependent) {
  DataType a = list({str("x"), dict({{"k", list({num(1)})}})});
  DataType b = a;
  // Reaches the list inside the dict inside `b` and appends 2 there. If a copy shared any of these
  // levels with its source, the change would show in `a` as well.
  b.as_list()[1].as_dict().begin()->second.as_list().push_back(num(2));
  EXPECT_EQ(a.fmt_display(), "List([String(x), Dict({\"k\": List([Number(1)])})])");
  EXPECT_EQ(b.fmt_display(), "List([String(x), Dict({\"k\": List([Number(1), Number(2)])})])");
  a = b;
  EXPECT_TRUE(DataType::eq(a, b));
  // Assigning a value's own child into it keeps the child intact.
  DataType c = list({list({num(7)})});
  // The source lives inside the target. The assignment must take the child out before it releases
  // the old list, otherwise it would read from freed memory.
  c = std::move(c.as_list()[0]);
  EXPECT_EQ(c.fmt_display(), "List([Number(7)])");
}

TEST(DataTypeDepth, DeepValuesNeverRecurse) {
  // As deep as a program can build one statement at a time (`a = [a];`).
  const int n = 100000;
  DataType v = num(1);
  for (int i = 0; i < n; ++i) {
    DataType::List l;
    l.push_back(std::move(v));  // a move: an initializer list would copy
    // `v` was emptied by the move above and gets a value again here, one level deeper than before.
    v = DataType(std::move(l));
  }
  // Copying must cope with the depth too, and so must the destructors of both values when the test
  // ends.
  DataType copy = v;
  EXPECT_TRUE(DataType::eq(v, copy));
  auto eqr = DataType::compare_eq(v, copy);
  ASSERT_TRUE(eqr.has_value());
  EXPECT_TRUE(*eqr);
  const std::string text = v.fmt_display();
  // Each level adds the eight characters of `List([])` and the innermost value adds nine, so the
  // text is 100000 * 8 + 9 = 800009 characters long.
  EXPECT_EQ(text.size(), n * std::string("List([])").size() + std::string("Number(1)").size());
  std::string json;
  ASSERT_TRUE(v.serialize_json(json).has_value());
  EXPECT_EQ(json, std::string(n, '[') + "1.0" + std::string(n, ']'));
  // to_json_value accepts it too; the JSON value's own destructor is
  // iterative as well.
  auto j = DataType::to_json_value(copy);
  EXPECT_TRUE(j.has_value());
}

}  // namespace
}  // namespace tm_query
