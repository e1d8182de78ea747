/*
 * Checks the text forms that CSV export is built from: escaped cells, unique column names,
 * fixed-point durations and whole rows. A row can be made in two ways, from a parsed event or from
 * members scanned straight out of the stored JSON text, and the tests hold the second to the bytes
 * of the first. Where the scan cannot serve a row it returns false with the output unchanged, so a
 * caller can still append the parsed form.
 */
#include "export_format.hpp"

#include <gtest/gtest.h>

#include "data_members.hpp"

#include "tm_models/timestamp.hpp"

namespace tm_datastore {
namespace {

// A cell whose first character after leading blanks or a newline is =, +, - or @ gets an
// apostrophe in front, so that a spreadsheet takes it as text. The apostrophe is added before
// quoting and so lands inside the quotes, as the "\n=x" case shows.
TEST(CsvExport, EscapeField) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"plain", "plain"},         {"", ""},
      {"  ", "  "},               {"=SUM(A1)", "'=SUM(A1)"},
      {" +1", "' +1"},            {"-1.500000000", "'-1.500000000"},
      {"@x", "'@x"},              {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"line\nbreak", "\"line\nbreak\""},
      {"\n=x", "\"'\n=x\""},      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape_field(c.in), c.out) << c.in;
}

TEST(CsvExport, ColumnNamesAreMadeUnique) {
  using V = std::vector<std::string>;
  EXPECT_EQ(csv_column_names({"app", "title"}), (V{"app", "title"}));
  EXPECT_EQ(csv_column_names({"id"}), (V{"data.id"}));
  // The prefix is repeated until the name is free: id clashes with the fixed column, data.id is
  // taken by the other key, so it ends as data.data.id.
  EXPECT_EQ(csv_column_names({"data.id", "id"}), (V{"data.id", "data.data.id"}));
  EXPECT_EQ(csv_column_names({"timestamp", "duration"}), (V{"data.timestamp", "data.duration"}));
}

TEST(CsvExport, Durations) {
  EXPECT_EQ(csv_duration(tm_models::Span::from_nanos(1'500'000'000)), "1.500000000");
  EXPECT_EQ(csv_duration(tm_models::Span::from_nanos(-1'500'000'000)), "-1.500000000");
  EXPECT_EQ(csv_duration(tm_models::Span::zero()), "0.000000000");
  EXPECT_EQ(csv_duration(tm_models::Span::seconds(1800)), "1800.000000000");
  EXPECT_EQ(csv_duration(tm_models::Span::from_nanos(7)), "0.000000007");
}

TEST(CsvExport, Rows) {
  tm_models::Event e;
  e.id = 12;
  e.timestamp = *tm_models::parse_timestamp("2024-05-01T10:30:00.5Z");
  e.duration = tm_models::Span::from_nanos(-250'000'000);
  e.data = *tm_models::parse_json(R"({"title":"a, \"b\"","n":3.5,"b":true,"z":null,"o":{"k":[1]}})");
  std::string out;
  append_csv_header(out, csv_column_names({"title", "n", "b", "z", "o", "missing", "id"}));
  append_csv_row(out, e, {"title", "n", "b", "z", "o", "missing", "id"}, false);
  // A null member is written as null, while a missing one leaves its cell empty. The negative
  // duration gets the apostrophe too, and the last cell is empty because the event's own id does
  // not stand in for a data member of that name.
  EXPECT_EQ(out,
            "id,timestamp,duration,title,n,b,z,o,missing,data.id\r\n"
            "12,2024-05-01T10:30:00.500+00:00,'-0.250000000,\"a, \"\"b\"\"\",3.5,true,null,\"{\"\"k\"\":[1]}\",,\r\n");
  std::string whole;
  // With the last argument true the data goes into one cell as JSON text, so no keys are needed.
  append_csv_row(whole, e, {}, true);
  EXPECT_TRUE(whole.starts_with("12,2024-05-01T10:30:00.500+00:00,'-0.250000000,\"{\"\"b\"\":true,"));
}

// The scanned row must give the bytes of the parsed one for every kind of value.
TEST(CsvExport, ScannedRowsMatchParsedRows) {
  const std::vector<std::string> keys = {"s", "n", "o", "z", "missing", "id"};
  const char* texts[] = {
      R"j({})j",
      R"j({"s":"plain","n":42,"z":null})j",
      R"j({"s":"=SUM(A1)","n":-5,"o":{"b":[1,"x,y"],"a":"\"q\""},"z":true})j",
      R"j({"s":" @home","n":-0,"o":[],"z":false})j",
      R"j({"s":"a, \"b\"","n":1.0,"o":"line\nbreak","z":"-1"})j",
      R"j({"s":"tab\there","n":1e2,"o":"\u00e9\ud83d\ude00","z":"+x"})j",
      "{\"s\":\"Gr\xC3\xBC\xC3\x9F" "e, \xE6\x97\xA5\xE6\x9C\xAC\",\"n\":18446744073709551616,\"o\":{\"z\":{},\"a\":{\"k\":null}}}",
      R"j({"s":"first","s":"last","n":1,"n":{"k":2},"id":"=x"})j",
      R"j({"n":123456789012345678,"o":-123456789012345678,"z":1234567890123456789,"id":-0.5})j",
      R"j({"s":"\"","n":"","o":"\r","z":","})j",
      R"j({"other":1,"s":"only one key matches"})j",
  };
  tm_models::Instant ts = *tm_models::parse_timestamp("2024-05-01T10:30:00.123456789Z");
  const tm_models::Span durations[] = {tm_models::Span::from_nanos(-250'000'000), tm_models::Span::zero(),
                                       tm_models::Span::seconds(3600)};
  const std::int64_t ids[] = {1, -7, 9'007'199'254'740'993};
  // Both buffers are reused for each text, so anything left over from an earlier row would show up
  // as a difference.
  std::vector<DataMember> members;
  std::string scratch;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    tm_models::Event e;
    e.id = ids[i % 3];
    e.timestamp = ts;
    e.duration = durations[i % 3];
    auto data = tm_models::parse_json(texts[i]);
    ASSERT_TRUE(data.has_value()) << texts[i];
    e.data = *data;
    // Both strings start with the same text, which shows that the two functions append and keep
    // what is already there.
    std::string parsed = "prefix\r\n", scanned = parsed;
    append_csv_row(parsed, e, keys, false);
    ASSERT_TRUE(scan_data_members(texts[i], members)) << texts[i];
    ASSERT_TRUE(append_csv_row_scanned(scanned, *e.id, e.timestamp, e.duration, members, keys, scratch)) << texts[i];
    EXPECT_EQ(scanned, parsed) << texts[i];
  }
}

TEST(CsvExport, ScannedRowLeavesEscapedNamesToTheParsedRow) {
  std::vector<DataMember> members;
  std::string scratch;
  // The second name is an escaped spelling of s, so comparing raw names would miss that it repeats
  // the first member.
  ASSERT_TRUE(scan_data_members(R"({"s":"x","\u0073":"y"})", members));
  std::string out = "before";
  EXPECT_FALSE(append_csv_row_scanned(out, 1, tm_models::Instant{}, tm_models::Span::zero(), members, {"s"}, scratch));
  EXPECT_EQ(out, "before");
}

}  // namespace
}  // namespace tm_datastore
