// The tool's own configuration file and the local server's file as tm-sync
// reads them.
#include "sync_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "local_server.hpp"
#include "tm_platform/log.hpp"
#include "report_test_support.hpp"

namespace tm_sync {
namespace {

using test::read_text;
using test::TempHome;
using test::write_text;

// Checks the two TOML files tm-sync reads: its own config.toml with the daemon's pull switch, and
// the local server's file, which supplies port and API key. Its own file is strict, and a value of
// the wrong kind is an error with its place; in the server's file such a value gives way to the
// default. load_sync_config writes the default file when none exists, whereas
// load_sync_config_if_present and the path lookups leave the disk alone. Tests on real paths hold
// a TempHome, so that the user's folders resolve inside a scratch one.
TEST(SyncConfig, PullIsReadFromTheDaemonTableOnly) {
  struct Case {
    std::string text;
    bool pull;
  } cases[] = {
      {"", false},
      {"[daemon]\n", false},
      {"pull = true\n[daemon]\n", false},
      {"[daemon]\npull = true\n", true},
      {"[daemon]\npull = true\nother = 3\n[more]\nx = 'y'\n", true},
      {std::string(kDefaultSyncConfig), false},
  };
  for (const auto& c : cases) {
    auto r = parse_sync_config(c.text);
    ASSERT_TRUE(r) << c.text << r.error().text;
    EXPECT_EQ(r->daemon.pull, c.pull) << c.text;
  }
}

// The column is that of the value, counted from 1: "pull = " takes seven characters, so its value
// stands at column 8, and after "daemon = " it stands at 10.
TEST(SyncConfig, WrongKindsAndDuplicatesAreErrorsWithTheirPlace) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[daemon]\npull = \"true\"\n",
       "TOML parse error at line 2, column 8: invalid type: string \"true\", expected a boolean"},
      {"[daemon]\npull = 1\n", "TOML parse error at line 2, column 8: invalid type: integer `1`, expected a boolean"},
      {"daemon = 1\n", "TOML parse error at line 1, column 10: invalid type: integer `1`, expected struct DaemonConfig"},
      // A float in the server's words: its fraction kept.
      {"[daemon]\npull = 5.0\n",
       "TOML parse error at line 2, column 8: invalid type: floating point `5.0`, expected a boolean"},
      {"[daemon]\npull = 1.5\n",
       "TOML parse error at line 2, column 8: invalid type: floating point `1.5`, expected a boolean"},
      {"daemon = 1979-05-27\n", "TOML parse error at line 1, column 10: invalid type: datetime, expected struct"},
      {"[daemon]\npull = true\npull = false\n", "TOML parse error at line 3"},
      {"[daemon\n", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_sync_config(c.text);
    ASSERT_FALSE(r) << c.text;
    // Compares just the beginning, because some cases give the place and leave the rest of the
    // parser's wording open.
    EXPECT_EQ(r.error().text.substr(0, c.error.size()), c.error) << r.error().text;
    EXPECT_EQ(r.error().debug, r.error().text);
    // The message has to stay on one line, since the status report sets it inside one of its own.
    EXPECT_EQ(r.error().text.find('\n'), std::string::npos);
  }
}

TEST(SyncConfig, FirstLoadWritesThe109ByteDefaultPrivately) {
  TempHome home;
  auto folder = home.root() / "cfg" / "tm-sync";
  // Neither cfg nor tm-sync exists yet, so the load has to create the folders as well as the file.
  auto loaded = load_sync_config(folder);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_FALSE(loaded->first.daemon.pull);
  EXPECT_EQ(loaded->second, folder / "config.toml");
  std::string written = read_text(folder / "config.toml");
  EXPECT_EQ(written.size(), 109u);
  EXPECT_EQ(written, kDefaultSyncConfig);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "config.toml").c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner and nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SyncConfig, ADamagedFileStaysAsItIs) {
  TempHome home;
  auto folder = home.root() / "tm-sync";
  const std::string bad = "[daemon]\npull = \"true\"\n";
  write_text(folder / "config.toml", bad);
  auto loaded = load_sync_config(folder);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().text.find("expected a boolean"), std::string::npos);
  EXPECT_TRUE(loaded.error().text.ends_with(" (in " + (folder / "config.toml").string() + ")")) << loaded.error().text;
  // The default is written when no file is there, not over one that fails to parse, so the user's
  // text survives.
  EXPECT_EQ(read_text(folder / "config.toml"), bad);

  // The quiet read reports a damaged file as an error too; it does not treat it as absent.
  auto peeked = load_sync_config_if_present(folder);
  ASSERT_FALSE(peeked);
  write_text(folder / "config.toml", "[daemon]\npull = true\n");
  peeked = load_sync_config_if_present(folder);
  ASSERT_TRUE(peeked);
  ASSERT_TRUE(peeked->first);
  EXPECT_TRUE(peeked->first->daemon.pull);
}

// The daemon's start names each key it does not read (a misspelt "pull"
// left the daemon pushing only); the status report's read stays quiet.
TEST(SyncConfig, UnknownKeysAreNamedWithTheNearestKnownOne) {
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  };
  // The suggestion comes from the keys known at that level: a misplaced `pull` at the top is
  // pointed to `daemon`, the one key known there. Text that does not parse gives no warnings, as
  // the parse error already covers it. F is just the file name put into the message.
  const Case cases[] = {
      {"[daemon]\npul = true\n", {"Unknown key `pul` in table [daemon] of F, ignored (nearest known key: `pull`)"}},
      {"pull = true\n[daemons]\npull = true\n",
       {"Unknown key `pull` at the top level of F, ignored (nearest known key: `daemon`)",
        "Unknown key `daemons` at the top level of F, ignored (nearest known key: `daemon`)"}},
      {std::string(kDefaultSyncConfig), {}},
      {"[daemon\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sync_config_unknown_keys(c.text, "F"), c.warnings) << c.text;

  TempHome home;
  auto folder = home.root() / "tm-sync";
  write_text(folder / "config.toml", "[daemon]\npul = true\n");
  {
    tm_platform::log::ScopedCapture cap;
    auto loaded = load_sync_config(folder);
    ASSERT_TRUE(loaded) << loaded.error().text;
    // The misspelt key is a warning and not an error, so the load succeeds with pull at its
    // default.
    EXPECT_FALSE(loaded->first.daemon.pull);
    EXPECT_EQ(cap.sink().count("Unknown key `pul` in table [daemon] of " + (folder / "config.toml").string() +
                                   ", ignored (nearest known key: `pull`)",
                               "tm_sync"),
              1u);
  }
  // The first capture ended with the block above, so its warning cannot be counted here.
  tm_platform::log::ScopedCapture cap;
  ASSERT_TRUE(load_sync_config_if_present(folder));
  EXPECT_EQ(cap.sink().count("Unknown key"), 0u);
}

TEST(SyncConfig, PeekingCreatesNothing) {
  TempHome home;
  auto dir = sync_config_dir_path();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.local() / "timora" / "tm-sync");
  auto peeked = load_sync_config_if_present(*dir);
  ASSERT_TRUE(peeked);
  // An empty value without an error means that no file is there; the path is still returned, for
  // the report to name.
  EXPECT_FALSE(peeked->first);
  EXPECT_EQ(peeked->second, *dir / "config.toml");
  // Neither the lookup nor the read may create a folder; sync_config_dir below is the call that
  // does.
  EXPECT_FALSE(std::filesystem::exists(home.local()));

  auto made = sync_config_dir();
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, *dir);
  EXPECT_TRUE(std::filesystem::is_directory(*made));
}

TEST(SyncConfig, NoDataFolderIsTheUserConfigDirError) {
  TempHome home;
  // Both variables have to go, because the data folder can be found from either.
  tm_testsupport::EnvVar no_home("HOME", std::nullopt), no_data("XDG_DATA_HOME", std::nullopt);
  // The debug form carries quotes around the text, whereas for parse errors above the two forms
  // are equal.
  EXPECT_EQ(sync_config_dir_path().error().debug, "\"Unable to read user config dir\"");
  EXPECT_EQ(sync_config_dir().error().text, "Unable to read user config dir");
  EXPECT_FALSE(server_config_path());
  EXPECT_EQ(read_server_config(false, std::nullopt).error().text, "Could not get tm-server config path");
}

// Case does not matter, and any address starting with 127 counts as local. The host has to be
// bare: a port, brackets or a trailing dot makes it foreign, and so does the IPv4-mapped form of
// 127.0.0.1.
TEST(LocalServer, LocalHosts) {
  for (const char* local : {"localhost", "LocalHost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(is_local_host(local)) << local;
  }
  for (const char* other : {"localhost.", "localhost:5600", "[::1]", "::ffff:127.0.0.1", "0.0.0.0", "10.0.0.2",
                            "laptop", "128.0.0.1", "::2", ""}) {
    EXPECT_FALSE(is_local_host(other)) << other;
  }
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("fe80::1"), "[fe80::1]");
  EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(url_host("localhost"), "localhost");
  // Brackets that are already there are not doubled.
  EXPECT_EQ(url_host("[::1]"), "[::1]");
}

// A value that cannot be used falls back by itself, without an error: 70000 is above 65535, so the
// port is 5600 and not the 4464 that cutting it to 16 bits would give. Port 0 is within range and
// is kept.
TEST(LocalServer, PortAndKeyFromTheServerFile) {
  TempHome home;
  struct Case {
    std::string text;
    std::uint16_t port;
    std::optional<std::string> key;
  } cases[] = {
      {"port = 5601\n[auth]\napi_key = \"\"\n", 5601, std::nullopt},
      {"port = 70000\n", 5600, std::nullopt},
      {"port = -1\n", 5600, std::nullopt},
      {"port = \"5601\"\n", 5600, std::nullopt},
      {"port = 0\n", 0, std::nullopt},
      {"auth = \"secret\"\n", 5600, std::nullopt},
      {"[auth]\napi_key = 5\n", 5600, std::nullopt},
      {"port = 5700\n[auth]\napi_key = \"k1\"\n", 5700, std::string("k1")},
      {"", 5600, std::nullopt},
  };
  auto file = home.root() / "server.toml";
  for (const auto& c : cases) {
    write_text(file, c.text);
    auto r = read_server_config(false, file);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->api_key, c.key) << c.text;
  }
  write_text(file, "port = 7\n");
  // true selects the other profile, whose default port is 5666; a port in the file wins over that
  // as well.
  EXPECT_EQ(read_server_config(true, file)->port, 7);
  // Broken syntax is an error, in contrast to the unusable values above, since nothing in the file
  // can then be relied on.
  write_text(file, "port = \n");
  auto broken = read_server_config(false, file);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text.find("TOML parse error at line 1"), std::string::npos);
  // The bad byte sits in a comment, after a valid port, so the whole text has to be checked as
  // UTF-8 and not just the values.
  write_text(file, "port = 1 # \xff\n");
  EXPECT_NE(read_server_config(false, file).error().text.find("stream did not contain valid UTF-8"),
            std::string::npos);
}

// A missing file is no error: the port is 5600, or 5666 for the other profile, and there is no
// key.
TEST(LocalServer, AMissingFileGivesTheProfileDefaults) {
  TempHome home;
  auto none = read_server_config(false, home.root() / "nothing.toml");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->port, 5600);
  EXPECT_FALSE(none->api_key);
  EXPECT_EQ(read_server_config(true, home.root() / "nothing.toml")->port, 5666);
  // The profile's own file, found without creating the server's folder.
  EXPECT_EQ(server_config_path(), home.local() / "timora" / "tm-server-next" / "config.toml");
  // Without a path the profile's own file is looked up. It does not exist yet, so the default
  // comes back, and the next check shows that the lookup created nothing.
  EXPECT_EQ(read_server_config(false, std::nullopt)->port, 5600);
  EXPECT_FALSE(std::filesystem::exists(home.local()));
  write_text(home.local() / "timora" / "tm-server-next" / "config.toml", "port = 5611\n");
  // The same call now finds the file, so the lookup does go to the path checked above.
  EXPECT_EQ(read_server_config(false, std::nullopt)->port, 5611);
}

}  // namespace
}  // namespace tm_sync
