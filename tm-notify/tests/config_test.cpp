/*
 * Checks the notification settings through their whole path: written as TOML, read back from TOML
 * or from a server's JSON value, and loaded from disk with the default file created when none
 * exists. The readers are tested on text and values alone, with error messages that name the key
 * and, for TOML, the position. The LoadConfig tests work on real files in a temporary home with
 * XDG_CONFIG_HOME pointing into it, and watch the log through a capture. Defaults fill in what is
 * absent, while a value of the wrong type refuses the whole configuration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "tm_models/json.hpp"
#include "default_file.hpp"
#include "tm_notify/config.hpp"
#include "tm_notify/config_file.hpp"
#include "tm_notify/config_read.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

namespace fs = std::filesystem;
using tm_testsupport::EnvVar;
using tm_testsupport::TempDir;
using testdata::kDefaultFile;


// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with expected non-empty text still fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text is compared byte for byte, so a change in key order, spacing or comments shows up here.
// Reading it back must give the built-in defaults, which keeps the written file and the defaults
// in the code from drifting apart.
TEST(ConfigToml, DefaultFileIsExact) {
  EXPECT_EQ(config_to_toml(NotificationConfig{}), kDefaultFile);
  // Confirms that the compiler encodes the \U escape as UTF-8; were it another encoding, a literal
  // with that character would not match the bytes in the file.
  EXPECT_EQ(std::string("\xF0\x9F\x90\xA6"), "\U0001F426");
  auto back = config_from_toml(kDefaultFile);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, NotificationConfig{});
}

// Quotes, backslashes and a tab have to be escaped on writing for the text to parse again. An
// alert without a label gets no `label` line filled in from its category, so reading it back
// leaves the label unset. Lists with no element or one stay on a single line.
TEST(ConfigToml, ShortListsNoLabelAndEscapesRoundTrip) {
  NotificationConfig c;
  c.enabled = true;
  c.http_port = 65535;
  // The fields are category, label, thresholds in minutes and positive, the same order that the
  // list form of an alert uses.
  c.alerts = {{"Work > \"Deep\" \\ focus", std::nullopt, {}, true}, {"Media", "M\tx", {30}, false}};
  std::string text = config_to_toml(c);
  EXPECT_NE(text.find("thresholds_minutes = []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("thresholds_minutes = [30]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("label = \"Work"), std::string::npos);
  auto back = config_from_toml(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
}

// An absent key keeps its default, whereas `alerts = []` is a given value and leaves no alerts.
// Unknown keys do not make the reading fail.
TEST(ConfigRead, DefaultsPerKey) {
  auto only_enabled = config_from_toml("enabled = true\n");
  ASSERT_TRUE(only_enabled.has_value());
  NotificationConfig want;
  want.enabled = true;
  EXPECT_EQ(*only_enabled, want);

  auto no_alerts = config_from_toml("alerts = []\nhttp_port = 5667\nunknown = \"x\"\n");
  ASSERT_TRUE(no_alerts.has_value()) << no_alerts.error();
  EXPECT_TRUE(no_alerts->alerts.empty());
  EXPECT_EQ(no_alerts->http_port, 5667);
  EXPECT_FALSE(no_alerts->enabled);

  // Inline tables, unknown keys inside an alert, a BOM, an alert without label
  // and an alert written as a list in field order.
  auto inline_form = config_from_toml(
      "\xEF\xBB\xBF"
      "alerts = [{category = \"Work\", thresholds_minutes = [15], positive = true, colour = \"red\"},"
      " [\"Media\", \"M\", [1, 2], false]]\n");
  // The byte order mark in front must be skipped, or the first key would not be recognised. The
  // second alert has no keys at all, so position alone assigns its values.
  ASSERT_TRUE(inline_form.has_value()) << inline_form.error();
  ASSERT_EQ(inline_form->alerts.size(), 2u);
  EXPECT_EQ(inline_form->alerts[0], (AlertConfig{"Work", std::nullopt, {15}, true}));
  EXPECT_EQ(inline_form->alerts[1], (AlertConfig{"Media", "M", {1, 2}, false}));
}

// A message names the problem, the expected type, the key's path with list indexes, and the place
// of the value. "http_port = " is 12 characters long, so 65536 is reported at column 13. A missing
// field has no place of its own and is reported at the line where its table starts.
TEST(ConfigRead, TomlValuesThatDoNotFit) {
  struct Case {
    const char* toml;
    const char* error;
  };
  // Types are not converted into one another: 30.0 is no integer, 1 no boolean and "5667" no port.
  // A number of the right type but out of range is called an invalid value, not an invalid type.
  // The last two cases fail in the TOML syntax itself, with a missing value and a repeated key.
  const Case cases[] = {
      {"http_port = 65536", "invalid value: integer `65536`, expected u16 for key `http_port` at line 1 column 13"},
      {"http_port = -1", "invalid value: integer `-1`, expected u16 for key `http_port`"},
      {"http_port = \"5667\"", "invalid type: string \"5667\", expected u16 for key `http_port`"},
      {"http_port = 5667.0", "invalid type: floating point `5667.0`, expected u16"},
      {"enabled = 1", "invalid type: integer `1`, expected a boolean for key `enabled` at line 1 column 11"},
      {"enabled = \"true\"", "expected a boolean"},
      {"hourly_checkins = 1979-05-27", "invalid type: datetime, expected a boolean"},
      {"[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [30.0]\npositive = true",
       "invalid type: floating point `30.0`, expected u64 for key `alerts[0].thresholds_minutes[0]` at line 3"},
      {"[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [15.5]\npositive = true", "floating point `15.5`"},
      {"[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [-5]\npositive = true",
       "invalid value: integer `-5`, expected u64"},
      {"[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [15]",
       "missing field `positive` for key `alerts[0]` at line 1"},
      {"[[alerts]]\nthresholds_minutes = [15]\npositive = true", "missing field `category`"},
      {"[[alerts]]\ncategory = \"All\"\npositive = true", "missing field `thresholds_minutes`"},
      {"[[alerts]]\ncategory = 5\nthresholds_minutes = []\npositive = true",
       "invalid type: integer `5`, expected a string for key `alerts[0].category`"},
      {"[[alerts]]\ncategory = \"A\"\nlabel = false\nthresholds_minutes = []\npositive = true",
       "expected a string for key `alerts[0].label`"},
      {"alerts = [[\"A\", \"B\", []]]", "invalid length 3, expected struct AlertConfig with 4 elements"},
      {"alerts = [[\"A\", \"B\", [], true, 1]]", "invalid length 5, expected fewer elements in array"},
      {"alerts = 5", "invalid type: integer `5`, expected a sequence for key `alerts`"},
      {"alerts = [5]", "invalid type: integer `5`, expected struct AlertConfig for key `alerts[0]`"},
      {"enabled = ", "at line 1 column"},
      {"enabled = true\nenabled = false", "at line 2"},
  };
  for (const auto& c : cases) {
    auto r = config_from_toml(c.toml);
    ASSERT_FALSE(r.has_value()) << c.toml;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.toml << "\n  got: " << r.error();
  }
  // Accepted edges.
  for (const char* ok : {"http_port = 0", "http_port = 65535",
                         "[[alerts]]\ncategory = \"A\"\nthresholds_minutes = []\npositive = false"}) {
    EXPECT_TRUE(config_from_toml(ok).has_value()) << ok;
  }
}

// The server's value goes through the same rules as the file, but starts from parsed JSON. It may
// be an object or a list in field order.
TEST(ConfigRead, ServerValue) {
  auto parse = [](std::string_view text) { return tm_models::parse_json(text).value(); };

  auto only_enabled = config_from_setting(parse(R"({"enabled": true})"));
  ASSERT_TRUE(only_enabled.has_value());
  NotificationConfig want;
  want.enabled = true;
  EXPECT_EQ(*only_enabled, want);

  // A list may stop early: the one element sets `enabled`, and the fields after it keep their
  // defaults.
  auto as_list = config_from_setting(parse("[true]"));
  ASSERT_TRUE(as_list.has_value()) << as_list.error();
  EXPECT_EQ(*as_list, want);

  // The third position is hourly_checkins. new_day_greetings would be the fourth, so it is not
  // covered by the list and stays true.
  auto list3 = config_from_setting(parse("[false, [], false]"));
  ASSERT_TRUE(list3.has_value()) << list3.error();
  EXPECT_TRUE(list3->alerts.empty());
  EXPECT_FALSE(list3->hourly_checkins);
  EXPECT_TRUE(list3->new_day_greetings);

  auto full = config_from_setting(parse(
      R"({"enabled":true,"alerts":[{"category":"Work","label":null,"thresholds_minutes":[15,30],"positive":true,"x":1},)"
      R"(["Media",null,[60],false]],"server_monitoring":false,"http_port":5667,"extra":{"a":1}})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  // A null label equals a missing one, in the object form and in the list form. The other optional
  // settings do not take null, as the cases below show.
  EXPECT_EQ(full->alerts, (std::vector<AlertConfig>{{"Work", std::nullopt, {15, 30}, true}, {"Media", std::nullopt, {60}, false}}));
  EXPECT_FALSE(full->server_monitoring);
  EXPECT_EQ(full->http_port, 5667);

  struct Case {
    const char* json;
    const char* error;
  };
  // 18446744073709551615 cut down to 16 bits would be 65535, a valid port, so the range must be
  // checked before narrowing. An alert's list needs all 4 elements, although the outer list may be
  // short; an outer list of 8 is too long. Null is refused for `enabled` and for `alerts`.
  const Case bad[] = {
      {"true", "invalid type: boolean `true`, expected struct NotificationConfig"},
      {"\"on\"", "invalid type: string \"on\", expected struct NotificationConfig"},
      {"5", "invalid type: integer `5`"},
      {"null", "invalid type: null"},
      {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean for key `enabled`"},
      {R"({"enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"http_port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"http_port": 18446744073709551615})", "invalid value: integer `18446744073709551615`, expected u16"},
      {R"({"http_port": 80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"alerts": [{"category": "A", "thresholds_minutes": [1]}]})", "missing field `positive` for key `alerts[0]`"},
      {R"({"alerts": [{"category": "A", "thresholds_minutes": [1.5], "positive": true}]})", "floating point `1.5`"},
      {R"({"alerts": [["A", [1], true]]})", "invalid length 3, expected struct AlertConfig with 4 elements"},
      {R"({"alerts": null})", "invalid type: null, expected a sequence"},
      {"[true, [], true, true, true, true, 0, 1]", "invalid length 8, expected fewer elements in array"},
      {"[1]", "invalid type: integer `1`, expected a boolean for key `enabled`"},
  };
  for (const auto& c : bad) {
    auto r = config_from_setting(parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << "\n  got: " << r.error();
    // A parsed value has no lines or columns, so the message must not claim a position.
    EXPECT_EQ(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// The order of the members matters: home_ must exist before xdg_ and default_path_ are built from
// it. Destruction runs the other way, so the variable's guard goes before the folder it points to.
class LoadConfig : public ::testing::Test {
 protected:
  TempDir home_{"tm-notify-cfg"};
  EnvVar xdg_{"XDG_CONFIG_HOME", home_.path() + "/config"};
  // Worked out here by hand and not taken from the code under test, so a change of the location
  // makes the tests fail.
  fs::path default_path_ = home_.dir() / "config" / "timora" / "tm-notify" / "config.toml";
};

// With no path given, load_config falls back to the default location, creates the missing folders
// and the file, and returns the defaults as a success.
TEST_F(LoadConfig, FirstRunWritesTheDefaultFile) {
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Info, "tm_notify");
  auto c = load_config(std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(*c, NotificationConfig{});
  EXPECT_EQ(slurp(default_path_), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(default_path_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The file must be readable and
  // writable by its owner alone, and its folder open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(default_path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Config file not found at " + default_path_.string() + ", creating default configuration");
  EXPECT_EQ(lines[1].message, "Default configuration saved to " + default_path_.string());

  // Clearing the capture keeps the first run's two lines out of the count. The second call now
  // finds the file written by the first and reports it as loaded, not as created.
  capture.sink().clear();
  auto again = load_config(std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(capture.sink().count("Loaded configuration from " + default_path_.string()), 1u);
}

// A misspelt setting is named at start with its table, the file and the
// nearest known key; the default file and its keys give no warning.
TEST_F(LoadConfig, UnknownKeysAreWarnedWithTheNearestKnownOne) {
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  };
  // Suggestions come from the keys of the same table: `httpport` inside [alerts] is pointed to
  // `category`, since http_port belongs to the top level and would be no help there. Inline tables
  // are looked through like [[alerts]] ones. Text that does not parse gives no warnings, because
  // its error is reported by the reading itself.
  const Case cases[] = {
      {"enable = true\n", {"Unknown key `enable` at the top level of F, ignored (nearest known key: `enabled`)"}},
      {"enabled = true\n[[alerts]]\ncategory = \"Work\"\nthreshold_minutes = [1]\npositive = true\nhttpport = 1\n",
       {"Unknown key `threshold_minutes` in table [alerts] of F, ignored (nearest known key: `thresholds_minutes`)",
        "Unknown key `httpport` in table [alerts] of F, ignored (nearest known key: `category`)"}},
      {"zz = 1\nalerts = [{category = \"A\", thresholds_minutes = [], positive = true, colour = 1}]\n",
       {"Unknown key `zz` at the top level of F, ignored (nearest known key: `alerts`)",
        "Unknown key `colour` in table [alerts] of F, ignored (nearest known key: `category`)"}},
      {std::string(kDefaultFile), {}},
      {"enabled = \n", {}},
  };
  // "F" is the name to show for the file and is not opened; the text is passed in directly.
  // Comparing whole lists also fixes the number of warnings and their order.
  for (const Case& c : cases) EXPECT_EQ(unknown_toml_keys(c.text, "F"), c.warnings) << c.text;

  fs::path p = home_.dir() / "mine.toml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load_config reads it.
  std::ofstream(p) << "enable = true\n";
  tm_platform::log::ScopedCapture capture(tm_platform::log::Level::Info, "tm_notify");
  auto c = load_config(p);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_FALSE(c->enabled) << "the misspelt switch stays off";
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  // The warning has to be the first of the two lines. The load still succeeds, so a misspelt key
  // costs the setting but does not stop the program.
  EXPECT_EQ(lines[0].level, tm_platform::log::Level::Warn);
  EXPECT_EQ(lines[0].message,
            "Unknown key `enable` at the top level of " + p.string() + ", ignored (nearest known key: `enabled`)");
}

// A path given by the caller is treated like the default one when the file is missing: its parent
// folders are made and the default text is written. The default location must stay untouched.
TEST_F(LoadConfig, GivenPathInMissingFoldersIsCreated) {
  fs::path p = home_.dir() / "a" / "b" / "mine.toml";
  auto c = load_config(p);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(slurp(p), kDefaultFile);
  EXPECT_FALSE(fs::exists(default_path_));
}

// Reading and parsing fail with different messages. The byte 0xFF never occurs in UTF-8, so that
// content is refused as unreadable before the TOML parser sees it.
TEST_F(LoadConfig, FailuresLeaveTheFileAlone) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"http_port = 65536\n", "Failed to parse config file {}: invalid value: integer `65536`, expected u16"},
      {"enabled = 1\n", "Failed to parse config file {}: invalid type: integer `1`"},
      {"[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [30]\n", "Failed to parse config file {}: missing field `positive`"},
      {"enabled = \"\xff\"\n", "Failed to read config file {}: stream did not contain valid UTF-8"},
      {"enabled = [\n", "Failed to parse config file {}: "},
  };
  fs::path p = home_.dir() / "bad.toml";
  for (const auto& c : cases) {
    // Truncating matters because the cases reuse one path; a shorter content would otherwise keep
    // the tail of the one before.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.content;
    auto r = load_config(p);
    ASSERT_FALSE(r.has_value()) << c.content;
    std::string want = c.error;
    // The "{}" in the expected text is replaced with the real path, which is known only at run
    // time.
    want.replace(want.find("{}"), 2, p.string());
    // Only the beginning is compared, since key and position may follow it.
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
    // A load that failed must not have rewritten the file with defaults.
    EXPECT_EQ(slurp(p), c.content);
  }
  // A folder exists, so it does not count as a missing file and no default is written. The failure
  // appears on reading, as EISDIR, which is error 21 on Linux.
  auto folder = load_config(home_.dir());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "Failed to read config file " + home_.path() + ": Is a directory (os error 21)");
}

// A regular file stands where a folder is needed. Unlike taking away permissions, this also fails
// for root, so the test gives the same result whichever user runs it.
TEST_F(LoadConfig, UnwritablePlaces) {
  std::ofstream(home_.dir() / "file") << "x";
  auto dir_fail = load_config(home_.dir() / "file" / "sub" / "c.toml");
  ASSERT_FALSE(dir_fail.has_value());
  EXPECT_TRUE(dir_fail.error().message.starts_with("Failed to create config directory " +
                                                   (home_.dir() / "file" / "sub").string() + ": "))
      << dir_fail.error().message;
}

// With neither XDG_CONFIG_HOME nor HOME there is no base folder to build on, and the result is an
// error and not a path relative to the current folder.
TEST(DefaultConfigPath, NeedsARoamingFolder) {
  EnvVar x("XDG_CONFIG_HOME", std::nullopt);
  EnvVar h("HOME", std::nullopt);
  auto p = default_config_path();
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message.find("roaming data folder"), std::string::npos);
  // HOME alone is enough: the path then goes through its .config folder, the standard fallback
  // when XDG_CONFIG_HOME is not set.
  EnvVar h2("HOME", "/home/someone");
  EXPECT_EQ(default_config_path().value(), fs::path("/home/someone/.config/timora/tm-notify/config.toml"));
}

}  // namespace
}  // namespace tm_notify
