/*
 * Follows a configuration from file to server: create_config finds or writes the file,
 * parse_config_text turns text into a TMConfig, unknown_key_warnings names the skipped keys,
 * to_toml_text writes a record back and server_config derives the server's settings. create_config
 * runs inside test::run_child, since it ends the process on a bad file; the child returns its
 * findings as a string, empty when nothing is wrong, and the parent asserts on that, the exit code
 * and the error output. The text functions are called directly in the test process. The key
 * distance and query deadline helpers are tested here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "env_fixture.hpp"
#include "tm_platform/log.hpp"
#include "tm_env/config.hpp"
#include "tm_env/profile.hpp"
#include "tm_env/query_budget.hpp"

namespace tm_env {
namespace {

namespace fs = std::filesystem;

// The exact text expected in a newly written file. Each setting is commented out, so parsing it
// must give the plain defaults, which ReadsValues checks; the port is the one part that varies by
// profile.
std::string default_file(int port) {
  return "### DEFAULT SETTINGS ###\n"
         "#address = \"127.0.0.1\"\n"
         "#port = " + std::to_string(port) + "\n"
         "#cors = []\n"
         "#cors_regex = []\n"
         "#query_cache = true\n"
         "#query_timeout_secs = 300\n"
         "#\n"
         "#[auth]\n"
         "#\n"
         "#[custom_static]\n";
}

// A failed stat gives 0xFFFF, which no masked mode can equal (the mask tops out at 0777), so a
// missing file fails the comparison instead of passing by accident.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
}

TEST(Config, WritesTheDefaultFileOnce) {
  struct Case {
    std::string profile;
    std::string root;
    int port;
  };
  // A profile other than \"default\" gets its own root folder, but the port changes for
  // \"testing\" alone: \"work\" keeps 5600.
  const Case cases[] = {{"default", "timora", 5600}, {"testing", "timora-testing", 5666}, {"work", "timora-work", 5600}};
  for (const auto& c : cases) {
    test::TempHome t;
    fs::path dir = t.local() / c.root / "tm-server-next";
    fs::path file = dir / "config.toml";
    auto r = test::run_child([&] {
      TMConfig got = create_config(c.profile, std::nullopt);
      std::string bad;
      // Evaluated in the child after create_config. For the testing profile this check and the
      // port check below can both hold only if defaults() itself gives port 5666 by then, so the
      // comparison must stay in the same process as the call.
      if (got != TMConfig::defaults()) bad += "record differs from the defaults; ";
      if (got.port != c.port) bad += "port; ";
      if (got.testing != (c.profile == "testing")) bad += "testing flag; ";
      return bad;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.report, "") << c.profile;
    EXPECT_EQ(test::read_text(file), default_file(c.port)) << c.profile;
    // Owner-only access for both the file, which can hold the API key, and its folder.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);

    // A second start leaves an existing file alone, whatever it holds.
    test::write_text(file, "port = 7000\n");
    r = test::run_child([&] {
      return create_config(c.profile, std::nullopt).port == 7000 ? std::string() : std::string("port not read");
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.report, "");
    EXPECT_EQ(test::read_text(file), "port = 7000\n");
  }
}

TEST(Config, EmptyFileAndExplicitPath) {
  test::TempHome t;
  fs::path empty = t.root() / "empty.toml";
  test::write_text(empty, "");
  // Neither parent folder exists yet, so create_config has to make both before it can write the
  // file.
  fs::path fresh = t.root() / "new" / "deeper" / "my.toml";
  auto r = test::run_child([&] {
    std::string bad;
    if (create_config("default", empty.string()) != TMConfig::defaults()) bad += "empty file; ";
    if (create_config("default", fresh.string()) != TMConfig::defaults()) bad += "fresh file; ";
    return bad;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.report, "");
  // An empty file counts as existing: it yields the defaults and is not filled with the default
  // text.
  EXPECT_EQ(test::read_text(empty), "");
  EXPECT_EQ(test::read_text(fresh), default_file(5600));
  // With an explicit path, nothing may be written at the profile's usual place.
  EXPECT_FALSE(fs::exists(t.local() / "timora" / "tm-server-next" / "config.toml"));
}

TEST(Config, OlderTestingLayoutUsesTheTestingFileName) {
  test::TempHome t;
  // The mere presence of this database, even empty, selects the older layout: the testing profile
  // then shares the \"timora\" root and tells its file apart by name, instead of using
  // \"timora-testing\" and config.toml as in the first test.
  test::write_text(t.local() / "timora/sqlite-testing.db", "");
  auto r = test::run_child([&] {
    create_config("testing", std::nullopt);
    return std::string();
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_text(t.local() / "timora/tm-server-next/config-testing.toml"), default_file(5666));
  EXPECT_FALSE(fs::exists(t.local() / "timora/tm-server-next/config.toml"));
}

TEST(Config, ReadsValues) {
  // `Port` and `port` are different keys, so 5601 is read and 1 is ignored. `testing` in the file
  // is ignored as well, which the EXPECT_FALSE below shows. The nested value of `unknown` must be
  // skipped without disturbing the keys after it, and the timeout is the largest signed 64-bit
  // integer.
  auto c = parse_config_text(
      "address = \"::1\"\nPort = 1\ntesting = true\nunknown = [1, {a = 2}]\nport = 5601\n"
      "cors = [\"http://a\", \"http://b\"]\ncors_regex = [\"^x$\"]\nquery_cache = false\n"
      "query_timeout_secs = 9223372036854775807\ncustom_static = { docs = \"/srv/docs\" }\n"
      "[auth]\napi_key = \"s3cret\"\nother = 5\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->address, "::1");
  EXPECT_EQ(c->port, 5601);
  EXPECT_FALSE(c->testing);
  EXPECT_EQ(c->cors, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(c->cors_regex, (std::vector<std::string>{"^x$"}));
  EXPECT_FALSE(c->query_cache);
  EXPECT_EQ(c->query_timeout_secs, 9223372036854775807ull);
  EXPECT_EQ(c->custom_static, (std::map<std::string, std::string>{{"docs", "/srv/docs"}}));
  EXPECT_EQ(c->auth.api_key, std::optional<std::string>("s3cret"));

  // An [auth] header with nothing under it leaves the key absent, not an empty string.
  auto d = parse_config_text("# only a comment\n\n[auth]\n[custom_static]\nweb = \"/w\"\n");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->auth.api_key);
  EXPECT_EQ(d->port, 5600);
  EXPECT_EQ(d->custom_static.at("web"), "/w");
  // Zero is a value of its own for both settings and must not be replaced by the default.
  auto z = parse_config_text("query_timeout_secs = 0\nbody_budget_mib = 0");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->query_timeout_secs, 0u);
  EXPECT_EQ(z->body_budget_mib, 0u);
  // The largest budget accepted is 2^44 - 1 MiB. One MiB is 2^20 bytes, so one more would make
  // 2^64 bytes and no longer fit in 64 bits; RefusesBadValues tests that next value.
  EXPECT_EQ(parse_config_text("body_budget_mib = 17592186044415")->body_budget_mib, 17592186044415u);
  EXPECT_EQ(parse_config_text(default_file(5600)).value(), TMConfig::defaults());
}

TEST(Config, ReadsTheTomlOnePointOneForms) {
  struct Case {
    std::string newer;  // a form that only TOML 1.1 allows
    std::string older;  // the same values in TOML 1.0
  };
  // The pairs cover line breaks, comments and a trailing comma in inline tables, the \\e and \\x
  // escapes, keys with non-ASCII letters and times without seconds. In the time case both times
  // belong to keys the record does not have; `port = 2` after them shows that reading went on.
  const Case cases[] = {
      {"custom_static = {\n  docs = \"/srv/docs\",\n  web = \"/w\"\n}\nport = 1",
       "custom_static = { docs = \"/srv/docs\", web = \"/w\" }\nport = 1"},
      {"auth = { api_key = \"k\", }", "auth = { api_key = \"k\" }"},
      {"custom_static = { a = \"/a\", # why\n  b = \"/b\",\n}", "custom_static = { a = \"/a\", b = \"/b\" }"},
      {"address = \"a\\eb\"", "address = \"a\\u001Bb\""},
      {"cors = [\"\\x41\\xe9\\x7F\"]", "cors = [\"A\\u00E9\\u007F\"]"},
      {"[custom_static]\n\u00e9t\u00e9 = \"/summer\"", "[custom_static]\n\"\u00e9t\u00e9\" = \"/summer\""},
      {"custom_static = { \u0436 = \"/zh\", \u00df = \"/ss\" }",
       "custom_static = { \"\u0436\" = \"/zh\", \"\u00df\" = \"/ss\" }"},
      {"started = 1979-05-27T07:32Z\nat = 07:32\nport = 2", "port = 2"},
      {"address = \"\"\"a\\\n  \u00e9b\"\"\"", "address = \"a\u00e9b\""},
  };
  for (const auto& c : cases) {
    auto newer = parse_config_text(c.newer);
    auto older = parse_config_text(c.older);
    ASSERT_TRUE(older) << c.older << ": " << older.error();
    ASSERT_TRUE(newer) << c.newer << ": " << newer.error();
    EXPECT_EQ(*newer, *older) << c.newer;
    // Equality alone would also hold if both spellings were silently dropped, so each case must
    // also change something from the defaults.
    EXPECT_NE(*newer, TMConfig::defaults()) << c.newer;
  }
  // Still refused in TOML 1.1: a bad escape, a short \x, a newline inside a
  // value of an inline table, and a comma without a value.
  for (std::string bad : {"address = \"\\q\"", "address = \"\\x4\"", "auth = { api_key =\n \"k\" }",
                          "auth = { , }", "cors = [\"\\xZZ\"]"}) {
    auto r = parse_config_text(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(Config, RefusesBadValues) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message is looked for as a part of the error text, so most cases leave out the position.
  // Where it is given, it points at the value and not the key: in `port = 70000` the value starts
  // at column 8, and `query_timeout_secs = ` takes 21 columns, putting -5 at 22. Numbers are not
  // converted, so 5.0 is refused for a port. An array element is named by its index from zero, as
  // in `cors_regex[1]`. The last two cases come from the TOML parser itself, and just the line is
  // checked.
  const Case cases[] = {
      {"port = 70000", "invalid value: integer `70000`, expected u16 for key `port` at line 1 column 8"},
      {"port = -1", "invalid value: integer `-1`, expected u16 for key `port`"},
      {"port = \"5600\"", "invalid type: string \"5600\", expected u16 for key `port`"},
      {"\n\nquery_timeout_secs = -5",
       "invalid value: integer `-5`, expected u64 for key `query_timeout_secs` at line 3 column 22"},
      {"body_budget_mib = 17592186044416",
       "invalid value: integer `17592186044416`, expected a number of MiB up to 17592186044415 for key `body_budget_mib` at line 1 column 19"},
      {"body_budget_mib = \"1G\"", "invalid type: string \"1G\", expected a number of MiB up to 17592186044415 for key `body_budget_mib`"},
      {"cors = \"http://a\"", "invalid type: string \"http://a\", expected a sequence for key `cors`"},
      {"cors_regex = [\"a\", 5]", "invalid type: integer `5`, expected a string for key `cors_regex[1]`"},
      {"address = 127", "invalid type: integer `127`, expected a string for key `address`"},
      {"query_cache = 1", "invalid type: integer `1`, expected a boolean for key `query_cache`"},
      {"auth = 5", "invalid type: integer `5`, expected struct TMAuthConfig for key `auth`"},
      {"custom_static = [\"a\"]", "invalid type: sequence, expected a map for key `custom_static`"},
      {"[custom_static]\nx = 1.5", "invalid type: floating point `1.5`, expected a string for key `custom_static.x`"},
      {"port = 5.0", "invalid type: floating point `5.0`, expected u16 for key `port`"},
      {"port = 1\nport = 2", "line 2"},
      {"port = ", "line 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.text << " gave: " << r.error();
  }
}

TEST(Config, ApiKeyNeverInMessages) {
  // For other keys a wrong value is quoted in the message, as in \"integer `127`\". For api_key
  // the value must be left out whatever its type, since a key typed without quotes reads as a
  // number; the message still names the key and the expected type.
  for (std::string text : {"[auth]\napi_key = 918273645", "auth = { api_key = 918273645.5 }",
                           "[auth]\napi_key = true\n"}) {
    auto r = parse_config_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().find("918273645"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("true"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("expected a string for key `auth.api_key`"), std::string::npos) << r.error();
  }
  test::TempHome t;
  fs::path file = t.root() / "c.toml";
  test::write_text(file, "[auth]\napi_key = \"k-918273645\"\n");
  auto r = test::run_child([&] {
    tm_platform::log::ScopedCapture cap;
    auto c = create_config("default", file.string());
    for (const auto& line : cap.sink().lines()) {
      if (line.message.find("k-918273645") != std::string::npos) return "logged: " + line.message;
    }
    // Requiring exactly one \"Reading config at\" line proves that the capture was working; with
    // nothing captured, the search above would find no key and the test would pass for the wrong
    // reason.
    return std::string(cap.sink().count("Reading config at", "tm_server::config") == 1 ? "" : "no read line");
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.report, "");
}

TEST(Config, StopsWithTheStepMessage) {
  struct Case {
    std::string what;
    std::string content;  // written to the path first; "<dir>" makes it a folder
    std::string message;
  };
  // Each case stops at a different point. The byte 0xFF never occurs in UTF-8, so that file fails
  // while being read, before any parsing. A folder in the file's place already fails at the
  // creating step, which comes before reading.
  const Case cases[] = {
      {"bad port", "port = 70000\n", "Failed to parse config file: invalid value: integer `70000`, expected u16"},
      {"wrong type", "query_cache = \"yes\"\n", "Failed to parse config file: invalid type: string \"yes\""},
      {"negative timeout", "query_timeout_secs = -1\n", "Failed to parse config file: invalid value: integer `-1`"},
      {"not UTF-8", "address = \"\xFF\"\n", "Failed to read config as a string"},
      {"a folder", "<dir>", "Unable to create config file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    test::TempHome t;
    fs::path file = t.root() / "cfg" / "config.toml";
    if (c.content == "<dir>") fs::create_directories(file);
    else test::write_text(file, c.content);
    auto r = test::run_child([&] {
      create_config("default", file.string());
      // Reached only if create_config returns, in which case the exit code check below fails.
      return std::string("returned");
    });
    EXPECT_EQ(r.exit_code, 101) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // One plain line that names the file: a user's mistake, not a crash.
    EXPECT_TRUE(r.err.starts_with(c.message)) << c.what << ": " << r.err;
    // Together with the newline count below, this pins the whole output to a single line that
    // begins with the step's message and ends with the file's path.
    EXPECT_TRUE(r.err.ends_with(" (in " + file.string() + ")\n")) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  test::TempHome t;
  // A regular file stands where the parent folder should be, so the folder step fails before the
  // config file is touched.
  test::write_text(t.root() / "blocker", "");
  auto r = test::run_child([&] {
    create_config("default", (t.root() / "blocker" / "config.toml").string());
    return std::string("returned");
  });
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("Unable to create config dir: Not a directory"), std::string::npos) << r.err;
}

// Every key the server does not read is named at start with its table,
// the file and the nearest known key; known ones and [custom_static]'s own
// names are not.
TEST(Config, UnknownKeysAreWarnedWithTheNearestKnownKey) {
  const std::string file = "/x/config.toml";
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  };
  // Suggestions come from the key's own table: `extra` inside [auth] gets `api_key`, although it
  // is nothing like it. `testing` is warned about like any other key because the file cannot set
  // it; `port` is suggested at 6 edits, while `cors` and `address` are 7 away. An inline `auth = {
  // ... }` is reported the same way as an [auth] header. The long case lists the known keys and
  // expects silence, including for a free name under [custom_static].
  const Case cases[] = {
      {"[auth]\napikey = \"k\"\n",
       {"Unknown key `apikey` in table [auth] of /x/config.toml, ignored (nearest known key: `api_key`)"}},
      {"Port = 1\nquery_timeout = 3\n",
       {"Unknown key `Port` at the top level of /x/config.toml, ignored (nearest known key: `port`)",
        "Unknown key `query_timeout` at the top level of /x/config.toml, ignored (nearest known key: "
        "`query_timeout_secs`)"}},
      {"auth = { api_key = \"k\", extra = 1 }\n",
       {"Unknown key `extra` in table [auth] of /x/config.toml, ignored (nearest known key: `api_key`)"}},
      {"testing = true\n",
       {"Unknown key `testing` at the top level of /x/config.toml, ignored (nearest known key: `port`)"}},
      {"address = \"::1\"\nport = 1\ncors = []\ncors_regex = []\nquery_cache = true\nquery_timeout_secs = 1\n"
       "body_budget_mib = 64\n"
       "[auth]\napi_key = \"k\"\n[custom_static]\nanything = \"/d\"\n",
       {}},
      {"port = \n", {}},  // no TOML: the parse error says it all
  };
  for (const Case& c : cases) EXPECT_EQ(unknown_key_warnings(c.text, file), c.warnings) << c.text;

  // create_config says them at warn, and still starts with the defaults.
  test::TempHome t;
  fs::path path = t.root() / "c.toml";
  test::write_text(path, "[auth]\napikey = \"k-secret\"\n");
  auto r = test::run_child([&] {
    tm_platform::log::ScopedCapture cap;
    auto c = create_config("default", path.string());
    // The suggestion is advice only: the value of the misspelt key must not be taken as the API
    // key.
    if (c.auth.api_key) return std::string("a key was read");
    for (const auto& line : cap.sink().lines()) {
      // The whole message is compared, which also shows that the misspelt key's value is not part
      // of it.
      if (line.level == tm_platform::log::Level::Warn && line.target == "tm_server::config" &&
          line.message == "Unknown key `apikey` in table [auth] of " + path.string() +
                              ", ignored (nearest known key: `api_key`)") {
        return std::string();
      }
    }
    return std::string("no warning");
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.report, "");
}

TEST(UnknownKeys, EditDistanceAndNearest) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t d;
  };
  // \"kitten\" becomes \"sitting\" in three edits: k to s, e to i, and a g added. The empty
  // strings exercise the first row and the first column of the table.
  const Case cases[] = {{"", "", 0},         {"pull", "pull", 0},   {"pul", "pull", 1},
                        {"enable", "enabled", 1}, {"apikey", "api_key", 1}, {"kitten", "sitting", 3},
                        {"", "abc", 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.d) << c.a << " " << c.b;
    // The distance is symmetric; swapping the arguments also runs the cases with the longer string
    // on the other side.
    EXPECT_EQ(edit_distance(c.b, c.a), c.d) << c.b << " " << c.a;
  }
  const KnownKey known[] = {{"", "enabled"}, {"", "http_port"}, {"daemon", "pull"}};
  EXPECT_EQ(nearest_known_key("enable", "", known), "enabled");
  // Five insertions lead from `port` to `http_port`, against 7 edits to `enabled`, so a shared
  // ending is enough to win.
  EXPECT_EQ(nearest_known_key("port", "", known), "http_port");
  // `x` shares no letter with `pull`; it is still suggested, being the one key of its table.
  EXPECT_EQ(nearest_known_key("x", "daemon", known), "pull");
  EXPECT_FALSE(nearest_known_key("x", "alerts", known));
  // The line break in the key is shown as the two characters \\n, so a key cannot split the
  // warning over two lines. No known key belongs to [alerts], so the suggestion is left out.
  EXPECT_EQ(unknown_key_text("a\nb", "alerts", "f", known), "Unknown key `a\\nb` in table [alerts] of f, ignored");
}

TEST(Config, WriterFormsEveryField) {
  TMConfig c;
  c.address = "0.0.0.0";
  c.port = 1;
  // The inner quote, and the space and backslash in the entries below, force the writer to escape
  // strings and to quote a key that cannot stand bare.
  c.cors = {"a", "b\"c"};
  c.auth.api_key = "k";
  c.custom_static = {{"docs", "/d"}, {"my site", "C:\\w"}};
  c.query_cache = false;
  c.query_timeout_secs = 0;
  // `docs` is written bare while `my site` needs quotes, and the single backslash in C:\\w is
  // doubled. The settings at the top level come before the two tables, because in TOML a key after
  // a header belongs to that header's table. A record that leaves body_budget_mib alone gets no
  // line for it.
  EXPECT_EQ(to_toml_text(c),
            "address = \"0.0.0.0\"\nport = 1\ncors = [\"a\", \"b\\\"c\"]\ncors_regex = []\n"
            "query_cache = false\nquery_timeout_secs = 0\n\n[auth]\napi_key = \"k\"\n\n[custom_static]\n"
            "docs = \"/d\"\n\"my site\" = \"C:\\\\w\"\n");
  // What we write reads back as the same record.
  auto back = parse_config_text(to_toml_text(c));
  ASSERT_TRUE(back) << back.error();
  // The text has no line for `testing`, so the flag cannot survive the round trip; it is copied
  // over to keep it out of the comparison.
  c.testing = back->testing;
  EXPECT_EQ(*back, c);
}

TEST(ServerConfig, FromTheRecord) {
  TMConfig c = TMConfig::defaults();
  auto s = c.server_config();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, FrameworkMode::Production);
  EXPECT_EQ(s->log_level, tm_platform::log::Level::Warn);
  EXPECT_EQ(s->address.to_string(), "127.0.0.1");
  EXPECT_EQ(s->port, 5600);
  // The JSON and data form limits are decimal, 1,000,000,000 bytes, while the others are multiples
  // of 1024.
  EXPECT_EQ(s->limits.json, 1000000000u);
  EXPECT_EQ(s->limits.data_form, 1000000000u);
  EXPECT_EQ(s->limits.form, 32u * 1024);
  EXPECT_EQ(s->limits.file, 1024u * 1024);
  EXPECT_EQ(s->limits.string, 8u * 1024);
  EXPECT_EQ(s->limits.bytes, 8u * 1024);
  EXPECT_EQ(s->limits.msgpack, 1024u * 1024);
  // 256 shifted left by 20 is 256 MiB in bytes, 268435456: the record counts in MiB, the server in
  // bytes.
  EXPECT_EQ(s->body_budget, 256u << 20);

  // The testing flag alone moves the server to development mode and trace logging; the JSON limit
  // checked below stays as it was.
  c.testing = true;
  c.address = "::1";
  c.port = 5666;
  s = c.server_config();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, FrameworkMode::Development);
  EXPECT_EQ(s->log_level, tm_platform::log::Level::Trace);
  EXPECT_TRUE(s->address.v6);
  EXPECT_TRUE(s->address.is_loopback());
  EXPECT_EQ(s->port, 5666);
  EXPECT_EQ(s->limits.json, 1000000000u);
  // Zero is passed on as zero and does not fall back to the 256 MiB default.
  c.body_budget_mib = 0;
  EXPECT_EQ(c.server_config()->body_budget, 0u);

  // Host names are not looked up: even `localhost` is refused, with the offending text in the
  // error.
  c.address = "localhost";
  auto bad = c.server_config();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "address \"localhost\" in the configuration is not an IP address literal");
}

TEST(QueryBudget, Deadlines) {
  using Clock = std::chrono::steady_clock;
  // The clock's epoch as starting point leaves the full positive range ahead, so the limit can be
  // tested without depending on how long the machine has been up.
  const Clock::time_point zero{};
  const Clock::time_point now = Clock::now();
  // A timeout of 0 means no deadline, not one that has already passed.
  EXPECT_FALSE(query_deadline(0, now));
  EXPECT_EQ(query_deadline(300, now), now + std::chrono::seconds(300));
  // A steady_clock counting nanoseconds in 64 signed bits reaches about 9.22 billion seconds past
  // its epoch, so 9 billion still fits and the 10 billion tried next does not.
  EXPECT_EQ(query_deadline(9'000'000'000ull, zero), zero + std::chrono::seconds(9'000'000'000ll));
  // Past the clock's range: no budget rather than an overflow.
  EXPECT_FALSE(query_deadline(10'000'000'000ull, zero));
  // This is the largest timeout the config reader accepts: it fits in signed seconds but not once
  // scaled to nanoseconds.
  EXPECT_FALSE(query_deadline(9223372036854775807ull, now));
  // All bits set does not even fit in signed seconds; converted unchecked it would become -1, a
  // deadline one second in the past.
  EXPECT_FALSE(query_deadline(~0ull, now));
}

}  // namespace
}  // namespace tm_env
