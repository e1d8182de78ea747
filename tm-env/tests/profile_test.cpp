/*
 * Checks the rules for profile names and the profile setting that a process holds. Name validation
 * runs in the test process, where a table pins which message comes first. The setting stays once
 * made, so each test of it runs in a child process, which keeps its profile away from the other
 * tests. A child reports its mismatches as text, and the parent expects that report to be empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "env_fixture.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

TEST(ValidateProfileName, ChecksInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> message;
  };
  const std::string e3 = "\xE2\x82\xAC";  // a three-byte character
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += e3;
  // An empty optional means the name is valid. Length is checked before the first character, that
  // before the others, and capitals last: "Wo.rk" is refused for its dot, not its W. A byte that
  // is not UTF-8 is shown as U+FFFD, whose bytes are EF BF BD.
  const Case cases[] = {
      {"a", std::nullopt},
      {"default", std::nullopt},
      {"testing", std::nullopt},
      {"a-b_c-1", std::nullopt},
      {"2024", std::nullopt},
      {std::string(32, 'x'), std::nullopt},
      {"", "profile name must not be empty"},
      {std::string(33, 'x'), "profile name too long (33 chars, max 32)"},
      // Bytes count, not characters.
      {eleven, "profile name too long (33 chars, max 32)"},
      {"-work", "profile name must start with a letter or digit, got '-'"},
      {"_work", "profile name must start with a letter or digit, got '_'"},
      {e3 + "x", "profile name must start with a letter or digit, got '" + e3 + "'"},
      // Too long wins over a bad first character.
      {"-" + std::string(32, 'x'), "profile name too long (33 chars, max 32)"},
      {"my work", "invalid character ' ' in profile name"},
      {std::string("\xFF") + "ab", "profile name must start with a letter or digit, got '\xEF\xBF\xBD'"},
      {"my.work", "invalid character '.' in profile name"},
      {"a" + e3, "invalid character '" + e3 + "' in profile name"},
      // Capitals pass the character checks and fail last.
      {"Work", "profile name must be lowercase"},
      {"wORK", "profile name must be lowercase"},
      {"Wo.rk", "invalid character '.' in profile name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_profile_name(c.name), c.message) << "name: " << c.name;
  }
}

TEST(Profile, DefaultsBeforeSet) {
  auto r = test::run_child([] {
    std::string bad;
    if (current_profile() != "default") bad += "profile; ";
    if (is_testing()) bad += "testing; ";
    if (default_port() != 5600) bad += "port; ";
    return bad;
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.report, "");
}

TEST(Profile, SetOnceAndConflict) {
  auto r = test::run_child([] {
    set_profile("testing");
    set_profile("testing");  // the same again is accepted
    std::string bad;
    if (current_profile() != "testing") bad += "profile; ";
    if (!is_testing()) bad += "is_testing; ";
    if (default_port() != 5666) bad += "port; ";
    if (!bad.empty()) return bad;
    // The conflicting call must end the process, so the text after it is not reported; an empty
    // report with code 101 also shows that the earlier checks passed.
    set_profile("default");
    return std::string("set_profile with a conflicting value returned");
  });
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.report, "");
  EXPECT_NE(r.err.find("set_profile called with conflicting value: existing=\"testing\", new=\"default\""),
            std::string::npos)
      << r.err;
}

TEST(Profile, OtherNamesAreNotTesting) {
  auto r = test::run_child([] {
    // set_profile takes this name although validate_profile_name refuses capitals, and a name that
    // merely resembles testing keeps port 5600.
    set_profile("Testing-x");
    return std::string(is_testing() || default_port() != 5600 ? "treated as testing" : "");
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.report, "");
}

}  // namespace
}  // namespace tm_env
