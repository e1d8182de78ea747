#include "tm_datastore/export_format.hpp"

#include <gtest/gtest.h>

#include "tm_models/timestamp.hpp"

namespace tm_datastore {
namespace {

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
  EXPECT_EQ(out,
            "id,timestamp,duration,title,n,b,z,o,missing,data.id\r\n"
            "12,2024-05-01T10:30:00.500+00:00,'-0.250000000,\"a, \"\"b\"\"\",3.5,true,null,\"{\"\"k\"\":[1]}\",,\r\n");
  std::string whole;
  append_csv_row(whole, e, {}, true);
  EXPECT_TRUE(whole.starts_with("12,2024-05-01T10:30:00.500+00:00,'-0.250000000,\"{\"\"b\"\":true,"));
}

}  // namespace
}  // namespace tm_datastore
