// `tm-sync status` as users run it: the real binary, with a real tm-server
// or none, in a temporary HOME; the report compared whole, and the HOME and
// the sync folder listed before and after to show that nothing was written.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tm_datastore/datastore.hpp"
#include "tm_models/json.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_testsupport/free_port.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/temp_dir.hpp"
#include "program_run.hpp"
#include "text_files.hpp"
#include "folder_walk.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using StatusRun = tm_sync::test::ProgramRun;

// Runs the real binary against the given port and sync folder. Entries of extra_env are applied
// last, so they can also replace TM_SYNC_DIR.
StatusRun run_status(const std::string& home, const std::string& sync_dir, std::uint16_t port,
                     const std::map<std::string, std::string>& extra_env = {}) {
  std::map<std::string, std::string> env{{"TM_SYNC_DIR", sync_dir}};
  for (const auto& [k, v] : extra_env) env[k] = v;
  return tm_sync::test::run_sync(home, {"--port", std::to_string(port), "status"}, env);
}

using tm_sync::test::read_text;
using tm_sync::test::write_text;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. The searched text must not be
// empty, because an empty one is found at every position and the loop would not finish.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
}

// Every path below `root` with its size, and for files their modification
// time. The start-up's own log file and the client's lock file (made by
// every tm-sync run, before the subcommand) are left out, with the two
// folders above them.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const std::string text = rel.string();
    // Matches by prefix, so everything inside these two folders is left out along with the folders
    // themselves. Other entries of data/timora, such as tm-sync, stay in the listing.
    if (text.starts_with("data/timora/Logs") || text.starts_with("data/timora/client_locks")) continue;
    if (text == "data" || text == "data/timora") continue;
    // lstat describes a symbolic link itself and not its target, so swapping a link for a file
    // would show. The zeroed struct gives defined values should the call fail.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Folders appear by name alone, so a change of nothing but a folder's time makes no difference
    // between two listings.
    if (S_ISDIR(st.st_mode)) {
      out.push_back(text + "/");
    } else {
      // The time includes nanoseconds, which can reveal a file rewritten at the same size. The
      // text is only compared with another listing, so the unpadded fraction does no harm.
      out.push_back(text + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec));
    }
  }
  // Directory iteration has no specified order, so two listings can be compared only after
  // sorting.
  std::sort(out.begin(), out.end());
  return out;
}

std::string golden(const std::string& name) { return read_text(fs::path(TM_SYNC_GOLDEN_DIR) / name); }

tm_models::Event event(const char* ts, std::int64_t secs) {
  tm_models::Event e;
  // The parse result is used unchecked, so callers must pass a valid timestamp.
  e.timestamp = *tm_models::parse_timestamp(ts);
  e.duration = tm_models::Span::seconds(secs);
  e.data = tm_models::Json{{"app", "editor"}};
  return e;
}

// A staging database as another device's tm-sync leaves it.
void make_staging(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& buckets,
                  const char* last_event) {
  fs::create_directories(path.parent_path());
  auto ds = tm_datastore::Datastore::open(path.string());
  for (const auto& [id, host] : buckets) {
    tm_models::Bucket b;
    b.id = id;
    b._type = "currentwindow";
    b.client = "tm-watcher-window";
    b.hostname = host;
    b.created = *tm_models::parse_timestamp("2026-03-01T00:00:00Z");
    ASSERT_TRUE(ds.create_bucket(b));
    // Each bucket gets two events, a fixed one of 60 seconds and one of 30 seconds at last_event.
    // With 2026-03-04T10:00:00.250Z the later one ends at 10:00:30.250.
    ASSERT_TRUE(ds.insert_events(id, {event("2026-03-01T09:00:00Z", 60), event(last_event, 30)}));
  }
  ds.close();
}

// The port comes from free_port and no server is started on it. The whole report is compared,
// after the values that differ between machines and runs are filled into the golden text.
TEST(StatusProgram, ServerDownNothingConfigured) {
  bbtest::TempDir home("tm-sync-status");
  const std::string sync = home.path() + "/TimoraSync";
  const std::uint16_t port = tm_testsupport::free_port();
  auto before = listing(home.dir());
  StatusRun r = run_status(home.path(), sync, port);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string want = golden("status-server-down.txt");
  replace_all(want, "{SYNC}", sync);
  replace_all(want, "{HOME}", home.path());
  replace_all(want, "{PORT}", std::to_string(port));
  // The same fallback the report has to show when the system gives no host name.
  replace_all(want, "{HOST}", tm_platform::host_name().value_or("unknown"));
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing(home.dir()), before);
  EXPECT_FALSE(fs::exists(home.dir() / "data/timora/tm-sync"));
  // The sync folder is named in the report but must not be created by it.
  EXPECT_FALSE(fs::exists(sync));
}

TEST(StatusProgram, FixtureFolderWithTheServerUp) {
  bbtest::ServerProcess server;
  ASSERT_TRUE(server.ready());
  auto info_reply = server.request("GET", "/api/0/info");
  ASSERT_TRUE(info_reply && info_reply->status == 200);
  const auto info = tm_models::Json::parse(info_reply->body);
  // The server's own device id and host name are needed twice: as the path of the device's own
  // staging file, and to fill in the golden text.
  const std::string device = info["device_id"], host = info["hostname"];
  // Desk's data already reached this server.
  auto made = server.request("POST", "/api/0/buckets/window_desk-synced-from-desk",
                             R"({"client":"tm-sync","type":"currentwindow","hostname":"desk"})",
                             {"Content-Type: application/json"});
  ASSERT_TRUE(made && made->status == 200);

  bbtest::TempDir shared("tm-sync-status-dir");
  const fs::path s = shared.dir();
  // Two peers' files, the device's own file and a stray text file make up the folder, so the
  // report has to tell the kinds of entry apart.
  make_staging(s / "desk/dev-peer/sync.db", {{"window_desk", "desk"}}, "2026-03-04T10:00:00.250Z");
  fs::create_directories(s / "dev-peer");
  fs::copy_file(s / "desk/dev-peer/sync.db", s / "dev-peer/sync.db");  // the orphaned 2-level copy
  make_staging(s / host / device / "sync.db", {{"window_" + host, host}, {"window_desk-synced-from-desk", "desk"}},
               "2026-03-02T08:00:00Z");
  write_text(s / "notes.txt", "where the files go\n");

  // Both listings are taken only after the last fixture is written, since each fixture step
  // changes what they hold.
  auto home_before = listing(server.home());
  auto dir_before = listing(s);
  StatusRun r = run_status(server.home(), shared.path(), server.port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string want = golden("status-fixture.txt");
  replace_all(want, "{SYNC}", shared.path());
  replace_all(want, "{HOME}", server.home());
  replace_all(want, "{PORT}", std::to_string(server.port()));
  replace_all(want, "{DEVICE}", device);
  replace_all(want, "{HOST}", host);
  // Sizes are read from the files and formatted by human_size, so the golden text does not depend
  // on how large SQLite makes a database. The 2-level file is a plain copy of the 3-level one, so
  // one value fits both.
  replace_all(want, "{SIZE_PEER}", tm_sync::human_size(fs::file_size(s / "dev-peer/sync.db")));
  replace_all(want, "{SIZE_OWN}", tm_sync::human_size(fs::file_size(s / host / device / "sync.db")));
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing(server.home()), home_before);
  EXPECT_EQ(listing(s), dir_before);
  // SQLite can leave these side files beside a database it opens. Checking them by name makes a
  // failure say which one appeared.
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(s / ("desk/dev-peer/sync.db" + std::string(side)))) << side;
  }
}

TEST(StatusProgram, BadInputsShowTheirErrorsInPlace) {
  bbtest::TempDir home("tm-sync-status");
  const std::string sync = home.path() + "/sync";
  // The number 1 stands at column 13 of this line, which is the position the expected message
  // gives.
  write_text(home.dir() / "report.json", "{\"started\": 1}");
  write_text(home.dir() / "data/timora/tm-sync/config.toml", "[daemon]\npull = 1\n");
  // 300 bytes without a SQLite header, two folders deep: the entry is listed as 3-level with "300
  // B", and only its inspection fails.
  write_text(home.dir() / "sync/h/d/sync.db", std::string(300, 'x'));
  auto before = listing(home.dir());
  StatusRun r = run_status(home.path(), sync, tm_testsupport::free_port(),
                     {{"TM_SYNC_LAST_REPORT", home.path() + "/report.json"}});
  // Each unreadable input is reported where its value would stand, and the run still succeeds.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The searched parts include the neighbouring line breaks or headings, so they check the place
  // of an error in the report as well as its wording.
  auto has = [&](const std::string& part) { return r.out.find(part) != std::string::npos; };
  EXPECT_TRUE(has("\ndaemon mode: (could not read tm-sync config: TOML parse error at line 2, column 8: invalid "
                  "type: integer `1`, expected a boolean (in " + (home.dir() / "data/timora/tm-sync/config.toml").string() +
                  "))\nlayouts: "))
      << r.out;
  EXPECT_TRUE(has("\nLast pass: (could not read last-sync-report.json: invalid type: integer `1`, expected an RFC 3339 "
                  "formatted date and time string at line 1 column 13)\n\n"))
      << r.out;
  EXPECT_TRUE(has("  [peer         3-level] " + sync + "/h/d/sync.db  300 B\n    inspect: schema query failed on " +
                  sync + "/h/d/sync.db: file is not a database\n\nWarnings: none\n"))
      << r.out;
  EXPECT_EQ(listing(home.dir()), before);
}

TEST(StatusProgram, AnUnlistableFolderFailsAndPrintsNothing) {
  // A folder two levels down whose full path is longer than the system
  // takes: listing it fails for every user, root included.
  bbtest::TempDir home("tm-sync-status");
  fs::path sync = home.dir();
  while (sync.native().size() < 3800) sync /= std::string(200, 's');
  // Each loop step adds 201 bytes, a slash and 200 letters. A home path of 30 bytes ends at 3849
  // after 19 steps. The slash, "other", another slash and the 250 letters make 4106, beyond
  // Linux's limit of 4096, while this folder's own path still fits.
  fs::create_directories(sync / "h/d");
  write_text(sync / "h/d/sync.db", "x");
  fs::create_directories(sync / "other");
  const std::string long_name(250, 'x');
  // The long folder cannot be created by its full path. With a descriptor of its parent, the
  // system sees only the 250-byte name, and the removal after the run goes the same way.
  const int fd = ::open((sync / "other").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, long_name.c_str(), 0700), 0);
  StatusRun r = run_status(home.path(), sync.string(), tm_testsupport::free_port());
  ::unlinkat(fd, long_name.c_str(), AT_REMOVEDIR);
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  // The folder also holds a peer file that could be shown, yet not even the report's heading may
  // come out before the failure.
  EXPECT_EQ(r.out.find("tm-sync status"), std::string::npos) << r.out;
  // Error 36 is ENAMETOOLONG on Linux.
  EXPECT_EQ(r.err, "Error: File name too long (os error 36)\n");
}

}  // namespace
