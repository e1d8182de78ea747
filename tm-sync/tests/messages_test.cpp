// What tm-sync says in the situations that used to mislead: each row sets
// up a sync folder, runs the real binary against a real server (or a port
// where none answers) and names what its output must and must not hold.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device.hpp"
#include "store_support.hpp"
#include "text_files.hpp"
#include "tm_testsupport/free_port.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;
using test::contains;

// A peer's staging file at `rel` below the sync folder: one bucket of
// `host` with one event.
void peer_file(const fs::path& sync, const std::string& rel, const std::string& host) {
  // The depth of `rel` decides the layout: "desk/dev-d/sync.db" is a 3-level file below a host
  // folder, "dev-e/sync.db" a 2-level one. The folders are made first so that the store has a
  // place to create its file.
  fs::create_directories((sync / rel).parent_path());
  testing::Store s((sync / rel).string());
  s.add_bucket(testing::bucket("window_" + host, host));
  s.add("window_" + host, {testing::event("2026-12-20T10:00:00Z", 60, {{"app", host}})});
}

// One row of the table. `args` holds the subcommand and its options, while the loop adds the sync
// folder and, for a dead port, the port. `code` is the exit code expected.
struct Case {
  const char* name;
  // Fills the sync folder before the run under test. It also gets the device, so that a row can
  // let an earlier pass leave this device's own staging file. An empty function leaves the folder
  // empty.
  std::function<void(const fs::path& sync, test::Device& d)> setup;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> says;      // in standard output or error ({SYNC}: the sync folder)
  std::vector<std::string> never;     // in neither
  bool dead_port = false;             // talk to a port where no server answers
};

// Puts the values known only at run time into a row's text: with the folder /tmp/s,
// "{SYNC}/dev-e/sync.db" becomes "/tmp/s/dev-e/sync.db". Other braces, such as {device_id}, are
// part of the expected message and stay as they are.
std::string filled(std::string text, const fs::path& sync, std::uint16_t port) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{SYNC}", sync.string()},
                            {"{PORT}", std::to_string(port)}}) {
    // The search goes on behind the inserted value, so a value that held its own key could not
    // make the loop run for ever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

TEST(Messages, EachSaysWhatHappenedAndWhatToDo) {
  // Shared by the two rows with a dead port. {PORT} stays in the text here because the port is
  // picked later, in the loop.
  const std::string no_server = "(no Timora server answers on 127.0.0.1 port {PORT}: start tm-server, or give its "
                                "host and port with --host and --port)";
  const std::vector<Case> cases = {
      {"a server that does not answer, a pass", {}, {"sync", "--mode", "push"}, 1,
       {"Error: \"error sending request for url (http://127.0.0.1:{PORT}/api/0/info) " + no_server + "\""}, {}, true},
      {"a server that does not answer, list", {}, {"list"}, 1, {no_server}, {}, true},
      {"a host folder with capitals",
       [](const fs::path& s, test::Device&) { peer_file(s, "Johns-MacBook-Pro/dev-j/sync.db", "johns-macbook-pro"); },
       {"status"}, 0, {"[peer         3-level] {SYNC}/Johns-MacBook-Pro/dev-j/sync.db"}, {"folder name '"}},
      {"both layouts in one folder",
       [](const fs::path& s, test::Device&) {
         // One peer in each layout, since the warning is about finding both in the same folder.
         peer_file(s, "desk/dev-d/sync.db", "desk");
         peer_file(s, "dev-e/sync.db", "easel");
       },
       {"status"}, 0,
       {"! sync folder has both 2-level ({device_id}/*.db: the daemon and `sync --mode`) and 3-level "
        "({hostname}/{device_id}/*.db: plain `sync`) databases; every pull reads both"},
       {"should use the 3-level host layout"}},
      {"a 2-level peer is named by its buckets' host",
       [](const fs::path& s, test::Device&) { peer_file(s, "dev-e/sync.db", "easel"); },
       {"sync", "--mode", "pull"}, 0, {"Found 1 remote db files: [\"{SYNC}/dev-e/sync.db\"]", "\"kind\": \"imported\"", "\"hostname\": \"easel\""},
       {"\"hostname\": \"tm-sync-messages"}},
      {"pull is off is not said to a plain-sync device",
       [](const fs::path& s, test::Device& d) {
         peer_file(s, "desk/dev-d/sync.db", "desk");
         // A plain `sync` writes this device's staging file in the 3-level layout. `status` then
         // shows it as such and must not speak of the daemon's pull setting.
         auto r = d.sync(s.string(), {"sync"});
         ASSERT_EQ(r.code, 0) << r.out << r.err;
       },
       {"status"}, 0, {"[own-staging  3-level]"}, {"pull is off"}},
      {"pull is off is said to a daemon device",
       [](const fs::path& s, test::Device& d) {
         peer_file(s, "desk/dev-d/sync.db", "desk");
         // With --mode the staging file is written in the 2-level layout, the one the daemon uses,
         // so here `status` does say that the daemon only pushes.
         auto r = d.sync(s.string(), {"sync", "--mode", "push"});
         ASSERT_EQ(r.code, 0) << r.out << r.err;
       },
       {"status"}, 0, {"[own-staging  2-level]", "/tm-sync/config.toml: the daemon only pushes, so peers below are not imported by it"},
       {}},
      {"an empty file, the pass",
       [](const fs::path& s, test::Device&) {
         fs::create_directories(s / "dev-z");
         test::write_text(s / "dev-z/sync.db", "");
         // A readable peer stands beside the empty file, so the row also covers a pass that has
         // real work to do and still ends with exit code 0.
         peer_file(s, "desk/dev-d/sync.db", "desk");
       },
       {"sync", "--mode", "pull"}, 0, {"\"reason\": \"empty file: its device has written no database into it yet; read again next pass\""},
       {"incompatible database version"}},
      {"an empty file, status",
       [](const fs::path& s, test::Device&) {
         fs::create_directories(s / "dev-z");
         test::write_text(s / "dev-z/sync.db", "");
       },
       {"status"}, 0, {"    inspect: {SYNC}/dev-z/sync.db is an empty file: its device has written no database into it yet\n"},
       {"incompatible database version", "schema query failed"}},
      {"a folder named sync.db",
       [](const fs::path& s, test::Device&) {
         // Folders named sync.db at both depths, next to one real peer. The expected "1/1 peers (0
         // skipped, 0 failed)" shows that they are not counted at all, not even as skipped.
         fs::create_directories(s / "desk/dev-f/sync.db");
         fs::create_directories(s / "dev-g/sync.db");
         peer_file(s, "desk/dev-d/sync.db", "desk");
       },
       {"sync", "--mode", "pull"}, 0,
       {"Pulled 1 new events from 1/1 peers (0 skipped, 0 failed)"},
       {"not chosen by this pull", "disk I/O error", "Failed to open remote db"}},
      {"a folder named sync.db, status",
       [](const fs::path& s, test::Device&) { fs::create_directories(s / "desk/dev-f/sync.db"); },
       {"status"}, 0, {"not pulled: a folder named like a database file, not a database: nothing reads it"},
       {"disk I/O error", "inspect:"}},
      {"one device id under two hosts",
       [](const fs::path& s, test::Device&) {
         // The same device id below two host folders, each with a valid database, so the id is the
         // only thing wrong.
         peer_file(s, "desk/dev-c/sync.db", "desk");
         peer_file(s, "easel/dev-c/sync.db", "easel");
       },
       {"status"}, 0,
       {"device_id dev-c appears under 2 folders: desk, easel — two machines share one device id (a copied data "
        "folder), and pulling both can truncate history; give one of them a new id: stop its tm-server, delete the "
        "file device_id"},
       {}},
      {"--buckets naming no bucket", [](const fs::path& s, test::Device&) { peer_file(s, "dev-e/sync.db", "easel"); },
       {"sync", "--buckets", "nope"}, 1,
       {"Error: \"--buckets names no bucket that this both pass could copy: [\\\"nope\\\"] (neither on this server nor "
        "in the peers' files); nothing was copied\""},
       {"Synced "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new device and a new sync folder, so buckets, staging files and reports of
    // one row cannot reach the next.
    test::Device d;
    tm_testsupport::TempDir sync("tm-sync-messages");
    if (c.setup) c.setup(sync.dir(), d);
    // An ASSERT inside a setup function leaves that function alone. Without this check the row
    // would go on with a half-made folder and fail with a misleading message.
    if (::testing::Test::HasFatalFailure()) return;
    test::ProgramRun r;
    std::uint16_t port = d.port();
    if (c.dead_port) {
      // The device's own server is running, so a row about a silent server needs another port, one
      // where nothing listens. The same number then fills {PORT} in the expected texts.
      port = tm_testsupport::free_port();
      // These options belong before the subcommand, where the parser takes the global ones, so the
      // row's arguments are appended after them.
      std::vector<std::string> args = {"--port", std::to_string(port), "--sync-dir", sync.path()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      r = test::run_sync(d.home(), args);
    } else {
      r = d.sync(sync.path(), c.args);
    }
    // A row does not say which stream a text belongs to, so both are searched as one.
    std::string all = r.out + r.err;
    const fs::path report = fs::path(d.home()) / "data/timora/tm-server-next/tm-sync/last-sync-report.json";
    // The report is added to the searched text, which lets a row name JSON fields as well as
    // printed lines. A run need not leave a report, hence the test for the file.
    if (fs::exists(report)) all += test::read_text(report);
    EXPECT_EQ(r.code, c.code) << all;
    for (const auto& s : c.says) EXPECT_TRUE(contains(all, filled(s, sync.dir(), port))) << filled(s, sync.dir(), port) << "\n" << all;
    // The forbidden texts are filled in too, since a placeholder left in one would never match and
    // the check would pass without testing anything.
    for (const auto& s : c.never) EXPECT_FALSE(contains(all, filled(s, sync.dir(), port))) << s << "\n" << all;
  }
}

}  // namespace
}  // namespace tm_sync
