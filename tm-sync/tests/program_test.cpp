// The tm-sync program as users run it: the real binary against real
// tm-servers, each run in its server's temporary HOME.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.hpp"
#include "text_files.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/json.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using SyncRun = tm_sync::test::ProgramRun;
using tm_sync::test::home_env;
using tm_sync::test::run_sync;
using tm_sync::test::sync_options;

using tm_sync::test::read_text;
using tm_sync::test::write_text;

// Case-sensitive, and an empty `part` is found in every text, so a check with an empty expected
// string would prove nothing.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string port_text(const bbtest::ServerProcess& s) { return std::to_string(s.port()); }

// The three paths from here on follow home_env(), which puts XDG_DATA_HOME at data/ under the
// home; the two have to change together.
fs::path server_dir(const std::string& home) { return fs::path(home) / "data/timora/tm-server-next"; }
fs::path report_file(const std::string& home) { return server_dir(home) / "tm-sync/last-sync-report.json"; }
// The program's own settings sit under data/ as well, not in the config/ folder that home_env()
// also sets.
fs::path own_config(const std::string& home) { return fs::path(home) / "data/timora/tm-sync/config.toml"; }

// Creates `bucket` and posts `n` one-minute events to it in a single request. It returns void
// because ASSERT_* needs that; a failed assertion leaves this helper but not the calling test,
// which runs on.
void add_events(const bbtest::ServerProcess& s, const std::string& bucket, const std::string& host, int n) {
  auto made = s.request("POST", "/api/0/buckets/" + bucket,
                        R"({"client":"test","type":"currentwindow","hostname":")" + host + R"("})",
                        {"Content-Type: application/json"});
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no reply");
  std::string events = "[";
  for (int i = 0; i < n; ++i) {
    if (i) events += ",";
    // The day is the digit 2 followed by 1 + i: i = 0 gives 2026-12-21 and i = 8 gives 2026-12-29.
    // At i = 9 the text would read 2026-12-210, which is no date, so `n` may be 9 at the most.
    events += R"({"timestamp":"2026-12-2)" + std::to_string(1 + i) + R"(T10:00:00Z","duration":60,"data":{"app":"a)" +
              std::to_string(i) + R"("}})";
  }
  events += "]";
  auto put = s.request("POST", "/api/0/buckets/" + bucket + "/events", events, {"Content-Type: application/json"});
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no reply");
}

// No reply gives an empty text, so a contains() check on the result fails in the ordinary way
// instead of reading a missing response.
std::string buckets_of(const bbtest::ServerProcess& s) {
  auto r = s.request("GET", "/api/0/buckets/");
  return r ? r->body : "";
}

// Waits until the process's standard output shows `text`.
bool wait_for_output(const bbtest::ServerProcess& p, const std::string& text, std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the output is looked at, not whether the process still lives: one that ends without
    // printing `text` uses up the whole limit before false comes back.
    if (contains(p.out(), text)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The lock file names the port that the client was built for.
std::vector<std::string> lock_names(const std::string& home) {
  std::vector<std::string> names;
  fs::path dir = fs::path(home) / "data/timora/client_locks";
  // directory_iterator throws on a missing folder. The early return makes "no lock was ever taken"
  // an empty list, which several tests check for.
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The two servers have separate homes, so the shared folder is the one place where the data can
// pass from a to b. The push has to finish before the pull starts, or there would be no peer to
// count in 1/1.
TEST(Program, PushOnOneDeviceThenPullOnAnother) {
  bbtest::ServerProcess a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  bbtest::TempDir shared("tm-sync-shared");
  add_events(a, "window_hostA", "hostA", 3);

  SyncRun push = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "sync", "--mode", "push"});
  ASSERT_EQ(push.code, 0) << push.out << push.err;
  EXPECT_TRUE(contains(push.out, "Using sync dir: " + shared.path()));
  EXPECT_TRUE(contains(push.out, "Pushed 3 new events across 1 bucket(s)")) << push.out;
  std::string report = read_text(report_file(a.home()));
  EXPECT_TRUE(contains(report, "\"mode\": \"push\"")) << report;

  SyncRun pull = run_sync(b.home(), {"--port", port_text(b), "--sync-dir", shared.path(), "sync", "--mode", "pull"});
  ASSERT_EQ(pull.code, 0) << pull.out << pull.err;
  EXPECT_TRUE(contains(pull.out, "Pulled 3 new events from 1/1 peers (0 skipped, 0 failed)")) << pull.out;
  // The match ends at the suffix's fixed part; the origin name that follows it is left open.
  EXPECT_TRUE(contains(buckets_of(b), "window_hostA-synced-from-")) << buckets_of(b);
  EXPECT_TRUE(contains(read_text(report_file(b.home())), "\"mode\": \"pull\""));
  EXPECT_TRUE(pull.err.empty()) << pull.err;
}

// The run gets global options but no subcommand, and that alone starts the daemon. The home is
// fresh, so the config read below can only have come from this run.
TEST(Program, FirstDaemonWritesItsConfigPushesAndStopsOnInterrupt) {
  bbtest::ServerProcess a;
  ASSERT_TRUE(a.ready());
  bbtest::TempDir shared("tm-sync-shared");
  add_events(a, "window_hostA", "hostA", 1);

  bbtest::ServerProcess daemon(sync_options(a.home(), {"--port", port_text(a), "--sync-dir", shared.path()}));
  // The config, the report and the push line are checked while the daemon is still running, so the
  // test first waits for the line that ends a pass; reading earlier would race with the writing.
  ASSERT_TRUE(wait_for_output(daemon, "Sync pass done, sleeping for 5 minutes")) << daemon.out() << daemon.err();
  std::string config = read_text(own_config(a.home()));
  // Pins the default file to its exact length in bytes: any change to the text the daemon writes,
  // even in a comment, needs a new number here.
  EXPECT_EQ(config.size(), 109u);
  EXPECT_TRUE(contains(daemon.out(), "Starting daemon..."));
  EXPECT_TRUE(contains(daemon.out(), "tm-sync config: " + own_config(a.home()).string() +
                                         " (pull=false) -> daemon mode: push"))
      << daemon.out();
  EXPECT_TRUE(contains(daemon.out(), "Pushed 1 new events across 1 bucket(s)"));
  EXPECT_TRUE(fs::exists(report_file(a.home())));

  // A second tm-sync for the same server is refused while the daemon runs.
  SyncRun second = run_sync(a.home(), {"--port", port_text(a), "list"});
  // This has to come before daemon.stop(): the refusal depends on the first process still holding
  // the lock, and the message must carry that process's id.
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(contains(second.err, "Error: \"Another tm-sync for the server at 127.0.0.1 port " + port_text(a) +
                                       " is already running: process " + std::to_string(daemon.pid())))
      << second.err;

  // An interrupted daemon counts as a normal end, hence 0. The shutdown line is looked for after
  // stop() has returned, when the process has had its chance to print it.
  EXPECT_EQ(daemon.stop(10s), 0);
  EXPECT_TRUE(contains(daemon.out(), "Termination signal received, shutting down.")) << daemon.out();
}

TEST(Program, ExplicitDaemonModeLeavesTheConfigAlone) {
  bbtest::ServerProcess a;
  ASSERT_TRUE(a.ready());
  bbtest::TempDir shared("tm-sync-shared");
  bbtest::ServerProcess daemon(
      sync_options(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "daemon", "--mode", "push"}));
  ASSERT_TRUE(wait_for_output(daemon, "Sync pass done, sleeping for 5 minutes")) << daemon.out() << daemon.err();
  EXPECT_TRUE(contains(daemon.out(), "tm-sync: explicit --mode push overrides config"));
  // The counterpart of the test above: with the mode given on the command line, the default config
  // is not even created.
  EXPECT_FALSE(fs::exists(own_config(a.home())));
  EXPECT_EQ(daemon.stop(10s), 0);
  EXPECT_TRUE(contains(daemon.out(), "Termination signal received, shutting down."));
}

TEST(Program, DaemonWithPullTrueRunsBothAndABadSwitchStopsIt) {
  bbtest::ServerProcess a;
  ASSERT_TRUE(a.ready());
  bbtest::TempDir shared("tm-sync-shared");
  // Written before the start so that the daemon finds a config of its own and takes the mode from
  // it: pull = true gives both, where the default file gives push.
  write_text(own_config(a.home()), "[daemon]\npull = true\n");
  bbtest::ServerProcess daemon(sync_options(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "daemon"}));
  ASSERT_TRUE(wait_for_output(daemon, "Sync pass done, sleeping for 5 minutes")) << daemon.out() << daemon.err();
  EXPECT_TRUE(contains(daemon.out(), "(pull=true) -> daemon mode: both"));
  EXPECT_EQ(daemon.stop(10s), 0);

  const std::string bad = "[daemon]\npull = \"true\"\n";
  write_text(own_config(a.home()), bad);
  SyncRun r = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "daemon"});
  EXPECT_EQ(r.code, 1);
  // The reader's text, then the file it is about.
  EXPECT_TRUE(contains(r.err, "Error: TOML parse error at line 2, column 8: invalid type: string \"true\", expected "
                              "a boolean (in " + own_config(a.home()).string() + ")\n"))
      << r.err;
  // A config that can't be read is left as the user wrote it, not replaced by the default one.
  EXPECT_EQ(read_text(own_config(a.home())), bad);
}

// Which port and key the client gets, probed by a run that stops before any
// request: the lock file names the port.
TEST(Program, PortAndKeyFromTheServerFile) {
  struct Case {
    std::string file;  // the server's config.toml ("" for none)
    std::vector<std::string> global;
    std::string lock;
    // Whether the log says that a key is in use; an empty api_key counts as no key.
    bool key_used;
  } cases[] = {
      {"port = 70000\n", {}, "tm-sync-at-127.0.0.1-on-5600", false},
      {"port = -1\n", {}, "tm-sync-at-127.0.0.1-on-5600", false},
      {"port = \"5601\"\n", {}, "tm-sync-at-127.0.0.1-on-5600", false},
      {"port = 5601\n[auth]\napi_key = \"\"\n", {}, "tm-sync-at-127.0.0.1-on-5601", false},
      {"port = 5602\n[auth]\napi_key = \"k\"\n", {}, "tm-sync-at-127.0.0.1-on-5602", true},
      {"port = 5602\n", {"--port", "+5603"}, "tm-sync-at-127.0.0.1-on-5603", false},
      {"", {"--testing"}, "tm-sync-at-127.0.0.1-on-5666", false},
      {"port = \n", {"--host", "10.0.0.2"}, "tm-sync-at-10.0.0.2-on-5600", false},
      {"port = 5601\n[auth]\napi_key = \"k\"\n", {"--host", "localhost"}, "tm-sync-at-127.0.0.1-on-5601", true},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that exactly one lock name can be expected and no server file
    // is carried over from the case before.
    bbtest::TempDir home("tm-sync-home");
    if (!c.file.empty()) write_text(server_dir(home.path()) / "config.toml", c.file);
    std::vector<std::string> args = c.global;
    // The relative path ends the run after the client has taken its lock but before a server is
    // needed. These words come after the global options because the program refuses global options
    // behind the subcommand.
    for (const char* a : {"daemon", "--mode", "push", "--sync-db", "relative.db"}) args.push_back(a);
    SyncRun r = run_sync(home.path(), args);
    SCOPED_TRACE(c.file + " " + (c.global.empty() ? "" : c.global[0]));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: \"Sync db path must be absolute\"\n");
    EXPECT_EQ(lock_names(home.path()), std::vector<std::string>{c.lock});
    EXPECT_EQ(contains(r.out, "Using API key from server config for authentication"), c.key_used) << r.out;
    // The quotes belong to the text looked for: a bare k would also match ordinary words in the
    // log.
    EXPECT_FALSE(contains(r.out, "\"k\"")) << "the key is never logged";
  }
}

// With no --host given the server's file does matter, so the same broken line that a remote host
// gets past ends this run, and it does so before a client or lock exists.
TEST(Program, AMalformedServerFileStopsStartUp) {
  bbtest::TempDir home("tm-sync-home");
  write_text(server_dir(home.path()) / "config.toml", "port = \n");
  SyncRun r = run_sync(home.path(), {"list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "Error: TOML parse error at line 1")) << r.err;
  EXPECT_TRUE(lock_names(home.path()).empty());
}

TEST(Program, UsageErrorsAndInvalidProfiles) {
  bbtest::TempDir home("tm-sync-home");
  // One above the largest port, 65535. Errors in the command line end with code 2, unlike the 1 of
  // a run that fails later.
  SyncRun range = run_sync(home.path(), {"--port", "65536", "list"});
  EXPECT_EQ(range.code, 2);
  EXPECT_TRUE(contains(range.err, "65536 is not in 0..=65535")) << range.err;

  SyncRun after = run_sync(home.path(), {"daemon", "--port", "5600"});
  EXPECT_EQ(after.code, 2);
  EXPECT_TRUE(contains(after.err, "--port")) << after.err;

  SyncRun profile = run_sync(home.path(), {"list"}, {{"TM_PROFILE", "Work"}});
  EXPECT_EQ(profile.code, 101);
  EXPECT_EQ(profile.err, "Invalid profile name: profile name must be lowercase\n");
  EXPECT_TRUE(profile.out.empty());
  // All runs so far share this home, so the check covers the two usage errors as well as the bad
  // profile: each ended before anything was written.
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / "data")) << "no log folder, no log file";

  SyncRun version = run_sync(home.path(), {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tm-sync 0.1\n");
  SyncRun help = run_sync(home.path(), {"help", "sync"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(contains(help.out, "First pulls remote buckets from the sync directory to the local tm-server."));
}

TEST(Program, ARelativeSyncDirIsRefusedAfterLoggingStarted) {
  bbtest::TempDir home("tm-sync-home");
  SyncRun r = run_sync(home.path(), {"--sync-dir", "rel", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: \"Sync dir must be absolute\"\n");
  // is_empty() throws when the folder is missing, so this line asks for both the folder and at
  // least one entry in it.
  EXPECT_FALSE(fs::is_empty(fs::path(home.path()) / "data/timora/Logs/tm-sync"));
  EXPECT_TRUE(lock_names(home.path()).empty()) << "no client was made";
}

TEST(Program, ProfilesAndTheirWarnings) {
  bbtest::TempDir home("tm-sync-home");
  // Takes `global` by value and appends a command that stops at the relative path, so the profile
  // lines can be read without a server. The exit code is left to the caller, and none of the calls
  // below looks at it.
  auto probe = [&](std::vector<std::string> global, std::map<std::string, std::string> env = {}) {
    for (const char* a : {"daemon", "--mode", "push", "--sync-db", "relative.db"}) global.push_back(a);
    return run_sync(home.path(), global, env);
  };
  SyncRun work = probe({"--testing", "--profile", "work"});
  EXPECT_TRUE(contains(work.out, "--testing and --profile work both given; --profile wins, using 'work'")) << work.out;
  EXPECT_TRUE(contains(work.out, "Running tm-sync with profile 'work'"));
  // A named profile has its own data root, timora-work instead of timora, and the logs move with
  // it.
  EXPECT_TRUE(fs::exists(fs::path(home.path()) / "data/timora-work/Logs/tm-sync"));

  // TM_PROFILE also beats --testing, but without the warning, which is about the --profile option.
  SyncRun env_wins = probe({"--testing"}, {{"TM_PROFILE", "research"}});
  EXPECT_TRUE(contains(env_wins.out, "Running tm-sync with profile 'research'"));
  EXPECT_FALSE(contains(env_wins.out, "both given"));

  // Both options name the same profile here, so there is nothing to warn about.
  SyncRun testing = probe({"--testing", "--profile", "testing"});
  EXPECT_FALSE(contains(testing.out, "both given"));
  EXPECT_TRUE(contains(testing.out, "Running tm-sync with profile 'testing'"));

  // An empty --profile counts as none, yet the warning looks at the option.
  SyncRun empty = probe({"--testing", "--profile", ""});
  EXPECT_TRUE(contains(empty.out, "--testing and --profile testing both given; --profile wins, using 'testing'"));

  SyncRun plain = probe({});
  EXPECT_FALSE(contains(plain.out, "Running tm-sync with profile"));
}

TEST(Program, AStoppedServerFailsWithoutAReport) {
  bbtest::ServerProcess a;
  ASSERT_TRUE(a.ready());
  bbtest::TempDir shared("tm-sync-shared");
  // The server is stopped but `a` stays alive, so its home and port number can still be used for
  // the runs below.
  ASSERT_EQ(a.stop(), 0);
  SyncRun r = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "sync", "--mode", "push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "Error: ")) << r.err;
  EXPECT_FALSE(fs::exists(report_file(a.home())));

  SyncRun daemon = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "daemon", "--mode", "push"});
  // A daemon whose first pass fails has to exit. Had it gone to sleep for another try, run_sync()
  // would give up after two minutes and leave no code.
  EXPECT_EQ(daemon.code, 1);
  EXPECT_TRUE(contains(daemon.out, "Error during sync cycle: ")) << daemon.out;
  EXPECT_FALSE(contains(daemon.out, "Sync pass done"));
  EXPECT_FALSE(fs::exists(report_file(a.home())));
}

TEST(Program, AFailingHostPullStopsThePlainSyncAndIsReported) {
  bbtest::ServerProcess a;
  ASSERT_TRUE(a.ready());
  bbtest::TempDir shared("tm-sync-shared");
  add_events(a, "window_hostA", "hostA", 1);
  // A host folder without a database fails its pull (a missing folder is
  // only warned about).
  fs::create_directories(fs::path(shared.path()) / "nosuch/dev");
  // The hosts are taken in the order given: the failure of nosuch ends the run, so neither the
  // pull from other nor the push is reached. The report is still written and names the host that
  // failed.
  SyncRun r = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "sync", "--host", "nosuch,other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "No db found in sync folder")) << r.err;
  EXPECT_TRUE(contains(r.out, "Pulling from host: nosuch"));
  EXPECT_FALSE(contains(r.out, "Pulling from host: other"));
  EXPECT_FALSE(contains(r.out, "Pushing local data"));
  EXPECT_TRUE(contains(read_text(report_file(a.home())), "pull from nosuch failed: ")) << r.out;

  // The empty nosuch/dev folder is still there, yet without --host it does not fail the run: the
  // pull from all hosts gets past it and the push follows.
  SyncRun plain = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "sync"});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_TRUE(contains(plain.out, "Pulling from all hosts"));
  EXPECT_TRUE(contains(plain.out, "Pushing local data"));
  std::string report = read_text(report_file(a.home()));
  EXPECT_TRUE(contains(report, "\"mode\": \"both\"")) << report;
  EXPECT_TRUE(contains(report, "\"bucket_id\": \"window_hostA\"")) << report;
}

TEST(Program, SyncDbOutsideTheSyncFolderIsRefused) {
  bbtest::TempDir home("tm-sync-home");
  bbtest::TempDir shared("tm-sync-shared");
  // The path starts with the same characters as the sync folder but lies in a sibling: for /tmp/x
  // it is /tmp/x-sibling/h/d/sync.db. A plain comparison of text prefixes would let it through.
  SyncRun r = run_sync(home.path(), {"--port", "1", "--sync-dir", shared.path(), "sync", "--sync-db",
                                 shared.path() + "-sibling/h/d/sync.db"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: \"Sync db path must be in sync directory\"\n");
  EXPECT_TRUE(contains(r.out, "Using sync db: " + shared.path() + "-sibling/h/d/sync.db"));
}

// A staging file from a real push, with a re-exported bucket added the way
// older releases wrote it: the clean-up after the doctor's report lists it,
// then removes it.
TEST(Program, StatusCleanLegacyRunsAfterTheReport) {
  bbtest::ServerProcess a;
  ASSERT_TRUE(a.ready());
  bbtest::TempDir shared("tm-sync-shared");
  add_events(a, "window_hostA", "hostA", 2);
  SyncRun push = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "sync", "--mode", "push"});
  ASSERT_EQ(push.code, 0) << push.err;
  auto info = tm_models::parse_json(a.request("GET", "/api/0/info")->body);
  ASSERT_TRUE(info);
  // A push stages its data under the device id that the server reports, so the id is asked for
  // rather than assumed.
  fs::path own = fs::path(shared.path()) / (*info)["device_id"].get<std::string>() / "sync.db";
  {
    // The block closes this connection before tm-sync opens the same file.
    auto c = tm_datastore::Connection::open(own.string(), tm_datastore::kOpenReadWrite);
    ASSERT_TRUE(c);
    // last_insert_rowid() ties the event to the bucket just added, so both statements must run on
    // this connection and in this order.
    ASSERT_TRUE((*c)->execute_batch(
        "INSERT INTO buckets(name, type, client, hostname, created) VALUES ('w-synced-from-b', 'w', 'c', 'b', 'x');"
        "INSERT INTO events(bucketrow, starttime, endtime, data) VALUES (last_insert_rowid(), 0, 0, '{}');"));
  }
  const std::string listed = "\nLegacy cleanup\n  " + own.string() + " (own staging, ";
  SyncRun dry = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "status", "--clean-legacy",
                                    "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  auto report_end = dry.out.find("\nWarnings:");
  auto block = dry.out.find(listed);
  // Comparing the two positions proves the order: the report's warnings come first, the clean-up
  // block after them.
  EXPECT_TRUE(report_end != std::string::npos && block != std::string::npos && report_end < block) << dry.out;
  // window_hostA and its two events are in the same file but are not counted: only the re-exported
  // bucket is listed.
  EXPECT_TRUE(contains(dry.out, "    w-synced-from-b  1 events\n  1 re-exported buckets, 1 events in 1 db(s).\n"
                                "  dry run: nothing changed.")) << dry.out;

  // This run still finds the bucket to prune, which also shows that the dry run left it in place.
  SyncRun real = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "status", "--clean-legacy"});
  EXPECT_EQ(real.code, 0) << real.err;
  EXPECT_TRUE(contains(real.out, "  pruned 1 buckets (1 events) from " + own.string() + ": ")) << real.out;
  auto buckets = tm_datastore::Connection::open(own.string(), tm_datastore::kOpenReadOnly);
  ASSERT_TRUE(buckets);
  // Both counts are needed: the re-exported bucket is gone, while the device's own bucket has
  // survived the pruning.
  EXPECT_EQ((*buckets)->query_i64("SELECT count(*) FROM buckets WHERE name = 'w-synced-from-b'"), 0);
  EXPECT_EQ((*buckets)->query_i64("SELECT count(*) FROM buckets WHERE name = 'window_hostA'"), 1);
}

TEST(Program, StatusCleanLegacyNeedsTheServer) {
  bbtest::TempDir home("tm-sync-home");
  SyncRun r = run_sync(home.path(), {"--port", "1", "--sync-dir", home.path() + "/sync", "status", "--clean-legacy"});
  EXPECT_EQ(r.code, 1);
  // The doctor's report is printed in full without a server; the clean-up alone needs one, so the
  // failure comes after the report.
  EXPECT_TRUE(contains(r.out, "\nWarnings: none\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Legacy cleanup")) << r.out;
  // rfind() with position 0 can match only at the start, so the error must open with this text,
  // while the system's reason behind the URL stays free.
  EXPECT_EQ(r.err.rfind("Error: \"--clean-legacy needs the local server to identify own staging dbs: error sending "
                        "request for url (http://127.0.0.1:1/api/0/info)", 0), 0u) << r.err;
}

// Two profiles on one machine, one sync folder: each sees the other's data.
TEST(Program, TwoProfilesShareOneFolder) {
  bbtest::ServerProcess home_server;
  ASSERT_TRUE(home_server.ready());
  bbtest::Options work_opts;
  work_opts.args = {"--profile", "work"};
  // The second server gets the first one's home, so that the profile name is all that keeps their
  // data apart.
  work_opts.env = home_env(home_server.home());
  bbtest::ServerProcess work_server(work_opts);
  ASSERT_TRUE(work_server.ready());
  bbtest::TempDir shared("tm-sync-shared");
  add_events(home_server, "window_me", "me", 2);
  add_events(work_server, "afk_me", "me", 1);

  // Each run uses the shared home and names profile and port explicitly, so the profile decides
  // the local files and the port decides the server.
  auto sync = [&](const bbtest::ServerProcess& s, const char* profile) {
    return run_sync(home_server.home(), {"--profile", profile, "--port", port_text(s), "--sync-dir", shared.path(),
                                         "sync", "--mode", "both"});
  };
  // Three passes are needed because each one pulls before it pushes. The first stages window_me,
  // the second pulls that and stages afk_me, and the third brings afk_me back to the first server.
  ASSERT_EQ(sync(home_server, "default").code, 0);
  SyncRun work = sync(work_server, "work");
  ASSERT_EQ(work.code, 0) << work.out << work.err;
  SyncRun again = sync(home_server, "default");
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(contains(buckets_of(work_server), "window_me-synced-from-")) << buckets_of(work_server);
  EXPECT_TRUE(contains(buckets_of(home_server), "afk_me-synced-from-")) << buckets_of(home_server);
}

}  // namespace

TEST(Program, ListClosesItsDatabasesWithoutAnErrorLine) {
  bbtest::ServerProcess a;
  ASSERT_TRUE(a.ready());
  bbtest::TempDir shared("tm-sync-shared");
  SyncRun r = run_sync(a.home(), {"--port", port_text(a), "--sync-dir", shared.path(), "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Buckets in Datastore():")) << r.out;
  // Log lines go to standard output and the final error to standard error, so both are searched.
  // The search for ERROR is case-sensitive and would miss a closing "Error: " line; the exit code
  // above covers that.
  EXPECT_FALSE(contains(r.out + r.err, "RecvError")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "ERROR")) << r.out << r.err;
}
