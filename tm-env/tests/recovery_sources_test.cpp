/*
 * Checks how a recovery record is read from JSON text and how two paths are compared. The reader
 * returns either the record or an error that says what was wrong. The tests pin which loose forms
 * still pass and which texts are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

TEST(RecoverySources, ReadsObjectsAndArrays) {
  // Key order is free, and an unknown key is skipped with its nested content; a missing
  // roaming_original reads as empty.
  auto r = read_recovery_sources(
      R"({"roaming_backup": "/r", "extra": {"x": [1]}, "chosen_database": "/c", "local_backup": "/l"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->chosen_database, "/c");
  EXPECT_EQ(r->local_backup, "/l");
  EXPECT_EQ(r->roaming_backup, "/r");
  EXPECT_FALSE(r->roaming_original);

  r = read_recovery_sources(
      "{\n  \"chosen_database\": \"/c\",\n  \"local_backup\": \"/l\",\n  \"roaming_backup\": \"/r\",\n"
      "  \"roaming_original\": \"/o\"\n}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->roaming_original, std::filesystem::path("/o"));

  // An array gives the fields by position: chosen database, local backup, roaming backup, roaming
  // original. The fourth may be null or left out, as below, but two elements are an error.
  r = read_recovery_sources(R"(["/c", "/l", "/r", null])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->roaming_backup, "/r");
  EXPECT_FALSE(r->roaming_original);
  r = read_recovery_sources(R"(["/c", "/l", "/r"])");
  ASSERT_TRUE(r);
}

TEST(RecoverySources, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"chosen_database": "/c", "roaming_backup": "/r"})", "missing field `local_backup`"},
      {R"({"chosen_database": "/c", "local_backup": "/l", "local_backup": "/l", "roaming_backup": "/r"})",
       "duplicate field `local_backup`"},
      {R"({"chosen_database": null, "local_backup": "/l", "roaming_backup": "/r"})",
       "invalid type: null, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct RecoverySources"},
      {R"(["/c", "/l"])", "invalid length 2, expected struct RecoverySources with 4 elements"},
      {R"({"chosen_database": "/c", "local_backup": "/l", "roaming_backup": "/r"} x)", "trailing characters"},
      {R"({"chosen_database": "/c",)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = read_recovery_sources(c.text);
    ASSERT_FALSE(r) << c.text;
    // A substring is compared, so text around the message does not matter.
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos)
        << c.text << " gave " << r.error().to_string();
  }
}

// Repeated and trailing slashes do not matter; letter case, a leading slash and further components
// do.
TEST(RecoverySources, SamePath) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
}

}  // namespace
}  // namespace tm_env
