// The status report built from gathered facts: its layout, the hints in
// their order, and the server-side facts taken from the bucket map.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_sync {
namespace {

namespace fs = std::filesystem;

// Builds StatusFacts by hand, with no server started and no file written, and compares what
// render_status_report and status_hints make of them with exact text. Small builders make a folder
// entry, its summary and the row that pairs them; unreachable_facts is the bare base, and
// fixture_facts adds five rows and the server's facts to it. The report tests change a few facts
// of one of these and look at the text or the hint list. The order of rows matters, since entries
// and hints are expected in a fixed sequence. The StatusServerFacts tests feed bucket maps to the
// functions that supply the imported origins and the server's newest time.
tm_models::Instant at(const char* text) { return *tm_models::parse_timestamp(text); }

// The role sets one thing by itself: an own-staging entry gets its exclusion reason here, in the
// words the report prints after "not pulled:". For a peer file that is passed over, the test has
// to set not_pulled afterwards; left unset, the entry stands for a file the pull takes.
SyncDirEntry db_entry(const char* path, EntryLayout layout, EntryRole role, std::optional<std::uint64_t> size,
                      std::optional<std::string> host, std::optional<std::string> device) {
  SyncDirEntry e;
  e.path = path;
  e.db = fs::path(path);
  e.size = size;
  e.layout = layout;
  e.role = role;
  e.hostname = std::move(host);
  e.device_id = std::move(device);
  if (role == EntryRole::OwnStaging) e.not_pulled = "own device_id, excluded from pull";
  return e;
}

// The totals are derived from the bucket list, so a fixture cannot state counts that disagree with
// it: buckets of 5, 3 and 1 events give bucket_count 3 and events 9, which is what the own staging
// row prints.
DbSummary summary(std::optional<std::string> host, std::vector<std::pair<std::string, std::int64_t>> buckets,
                  std::optional<tm_models::Instant> newest) {
  DbSummary s;
  s.hostname = std::move(host);
  // Both totals have to be taken before the list is moved into s.buckets below; after the move its
  // content is unspecified.
  s.bucket_count = buckets.size();
  for (const auto& b : buckets) s.events += b.second;
  s.buckets = std::move(buckets);
  s.newest = newest;
  return s;
}

// The second argument has three states, each printed differently: nullopt for a row with no
// database to look into, an error whose text follows "inspect:", and a summary that becomes the
// hostname, bucket and import lines.
StatusRow row(SyncDirEntry e, std::optional<std::expected<DbSummary, std::string>> s) { return {std::move(e), std::move(s)}; }

// Leaves device_id, server_newest and imported_origins unset, which the report shows as an
// UNREACHABLE server and an unknown device_id. last_pass also keeps its default, the state printed
// as "no pass has been persisted yet".
StatusFacts unreachable_facts() {
  StatusFacts f;
  f.sync_dir = "/s";
  f.profile = "default";
  f.host = "127.0.0.1";
  f.port = 5600;
  f.local_hostname = "vm";
  // The absent state still carries a path, because the report names the place where the file would
  // be.
  f.daemon_config = DaemonConfigAbsent{"/c/tm-sync/config.toml"};
  return f;
}

// A folder with every kind of row: a 3-level peer, its orphaned 2-level copy
// that cannot be read, the own staging file with re-exported buckets and an
// old newest event, a text file, and a peer's leftover test.db.
StatusFacts fixture_facts() {
  // Starts from the unreachable base; the device id and server time set below turn it into a
  // reachable server.
  StatusFacts f = unreachable_facts();
  f.local_hostname = "laptop";
  f.device_id = "dev-own";
  // Four and a half days later than the own staging file's newest event below, which is what
  // brings up the "may not be publishing" hint.
  f.server_newest = at("2026-03-05T12:00:00Z");
  // Origins are held in their sanitised, lower-case form. The peer's buckets say "Desk", and the
  // row must still come out as imported locally.
  f.imported_origins = {"desk"};
  // Folder "desk" and bucket hostname "Desk" differ in case alone, and no folder-name hint is
  // expected for them, unlike "old" and "phone" in the last row. The half second in the newest
  // time checks that fractions are printed, as .500.
  f.rows.push_back(row(db_entry("/s/desk/dev-peer/sync.db", EntryLayout::ThreeLevel, EntryRole::Peer, 4096, "desk", "dev-peer"),
                       summary("Desk", {{"window_desk", 10}}, at("2026-03-04T10:00:00.5Z"))));
  // Shares device id dev-peer with the row above but sits in the other layout, so it brings up
  // both the mixed-layout hint and the one about a device id under two folders. A 2-level path has
  // no host folder, hence no hostname, and the hints name this file by its path.
  SyncDirEntry copy = db_entry("/s/dev-peer/sync.db", EntryLayout::TwoLevel, EntryRole::Peer, 4096, std::nullopt, "dev-peer");
  copy.not_pulled = "duplicate device_id dev-peer; kept /s/desk/dev-peer/sync.db (more events: 10 vs 0)";
  // With a failed summary the row prints the error and leaves out the bucket and import lines. Its
  // event count is unknown, so the hint about it must warn against deleting.
  f.rows.push_back(
      row(copy, std::unexpected(std::string("schema query failed on /s/dev-peer/sync.db: file is not a database"))));
  // Two of the three buckets carry the -synced-from- marker. As this is the device's own file, the
  // hint offers the prune command instead of pointing to another owner.
  f.rows.push_back(
      row(db_entry("/s/laptop/dev-own/sync.db", EntryLayout::ThreeLevel, EntryRole::OwnStaging, 2048, "laptop", "dev-own"),
          summary("laptop", {{"window_laptop", 5}, {"w-synced-from-desk", 3}, {"x-synced-from-desk", 1}},
                  at("2026-03-01T00:00:00Z"))));
  // Filled without db_entry, so db, size, layout and role keep their defaults. Those defaults are
  // what print as "unrecognised" and as "-" for layout and size.
  SyncDirEntry notes;
  notes.path = "/s/notes.txt";
  notes.not_pulled = "not a database";
  f.rows.push_back(row(notes, std::nullopt));
  // One row for three edge cases: a bucket without events prints "newest: -", the folder name
  // differs from the bucket hostname, and the file is called test.db. The last two each give a
  // hint.
  f.rows.push_back(row(db_entry("/s/old/dev-x/test.db", EntryLayout::ThreeLevel, EntryRole::Peer, 100, "old", "dev-x"),
                       summary("phone", {{"afk_phone", 0}}, std::nullopt)));
  return f;
}

// Follows directly on the closing parenthesis of the daemon mode line, hence the leading space,
// and brings its own line ends. It applies when the configuration is present or absent; for an
// unreadable one the first sentence is dropped and the "layouts:" line stays.
const std::string kModeTail =
    " — config-derived; see 'Last pass' below for the mode actually used, which wins if --mode was passed explicitly\n"
    "layouts: plain `sync` stages in {hostname}/{device_id}/sync.db, the daemon and `sync --mode/--buckets/...` in "
    "{device_id}/sync.db; every pull reads both\n";

// The whole text is compared, so the blank lines between sections and the wording for empty ones,
// "(none)" for entries and "none" for warnings, are fixed here too.
TEST(StatusReport, UnreachableServerEmptyFolderNothingPersisted) {
  EXPECT_EQ(render_status_report(unreachable_facts()),
            "tm-sync status\n"
            "==============\n"
            "sync dir: /s\n"
            "profile: default\n"
            "local hostname: vm\n"
            "device_id: (unknown — could not reach local server)\n"
            "server: 127.0.0.1:5600  UNREACHABLE\n"
            "daemon mode: push (pull=false, config: /c/tm-sync/config.toml — not present, default)" +
                kModeTail +
                "\n"
                "Last pass: (none — no pass has been persisted yet)\n"
                "\n"
                "Entries: (none)\n"
                "\n"
                "Warnings: none\n");
}

// Pins the order of the hints: the folder-wide layout hint, the shared device id, the file passed
// over, then the own staging age, re-exported buckets, folder names and test names. The phone's
// buckets are not imported, yet no hint says so, because the absent configuration means
// pull=false. Sizes check the units as well: 4096 gives 4.0 KB, while 100 stays 100 B.
TEST(StatusReport, EveryKindOfRowWithItsHints) {
  EXPECT_EQ(render_status_report(fixture_facts()),
            "tm-sync status\n"
            "==============\n"
            "sync dir: /s\n"
            "profile: default\n"
            "local hostname: laptop\n"
            "device_id: dev-own\n"
            "server: 127.0.0.1:5600  reachable\n"
            "daemon mode: push (pull=false, config: /c/tm-sync/config.toml — not present, default)" +
                kModeTail +
                "\n"
                "Last pass: (none — no pass has been persisted yet)\n"
                "\n"
                "Entries:\n"
                "  [peer         3-level] /s/desk/dev-peer/sync.db  4.0 KB\n"
                "    hostname (buckets): Desk\n"
                "    buckets: 1  events: 10  newest: 2026-03-04T10:00:00.500+00:00\n"
                "    imported locally: yes\n"
                "  [peer         2-level] /s/dev-peer/sync.db  4.0 KB\n"
                "    not pulled: duplicate device_id dev-peer; kept /s/desk/dev-peer/sync.db (more events: 10 vs 0)\n"
                "    inspect: schema query failed on /s/dev-peer/sync.db: file is not a database\n"
                "  [own-staging  3-level] /s/laptop/dev-own/sync.db  2.0 KB\n"
                "    not pulled: own device_id, excluded from pull\n"
                "    hostname (buckets): laptop\n"
                "    buckets: 3  events: 9  newest: 2026-03-01T00:00:00+00:00\n"
                "    imported locally: no\n"
                "  [unrecognised -] /s/notes.txt  -\n"
                "    not pulled: not a database\n"
                "  [peer         3-level] /s/old/dev-x/test.db  100 B\n"
                "    hostname (buckets): phone\n"
                "    buckets: 1  events: 0  newest: -\n"
                "    imported locally: no\n"
                "\n"
                "Warnings:\n"
                "  ! sync folder has both 2-level ({device_id}/*.db: the daemon and `sync --mode`) and 3-level "
                "({hostname}/{device_id}/*.db: plain `sync`) databases; every pull reads both, so this is only a "
                "problem for a device id found in both (see below)\n"
                "  ! device_id dev-peer appears under 2 folders: desk, /s/dev-peer/sync.db — one device syncs both "
                "with plain `tm-sync sync` ({hostname}/{device_id}/sync.db) and with the daemon or `sync --mode` "
                "({device_id}/sync.db); use one way on that device, and delete the other layout's file once the file "
                "it keeps holds all its events\n"
                "  ! /s/dev-peer/sync.db (4.0 KB) is not pulled (duplicate device_id dev-peer; kept "
                "/s/desk/dev-peer/sync.db (more events: 10 vs 0)); events that only it holds reach no peer — do NOT "
                "delete it before the file that is pulled holds them\n"

                "  ! own staging newest event (2026-03-01T00:00:00+00:00) is older than local server newest "
                "(2026-03-05T12:00:00+00:00) — this device may not be publishing\n"
                "  ! /s/laptop/dev-own/sync.db still contains re-exported …-synced-from-… buckets; prune with "
                "`tm-sync status --clean-legacy --dry-run`\n"
                "  ! folder name 'old' ≠ bucket hostname 'phone' (/s/old/dev-x/test.db)\n"
                "  ! staging databases are still named test.db — leftover test scaffolding in a directory users are "
                "told to inspect\n");
}

// Takes the same rows through three configurations: pull on, pull off and unreadable. Each part
// starts from a fresh fixture, so the layout change made for the second does not reach the third.
TEST(StatusReport, DaemonModeLinesAndThePullSwitch) {
  StatusFacts on = fixture_facts();
  on.daemon_config = DaemonConfigPresent{"/c/tm-sync/config.toml", true};
  std::string text = render_status_report(on);
  // A file that is present loses the "— not present, default" note; the rest of the line and its
  // tail stay as in the full reports above.
  EXPECT_NE(text.find("daemon mode: both (pull=true, config: /c/tm-sync/config.toml)" + kModeTail), std::string::npos)
      << text;
  auto hints = status_hints(on);
  EXPECT_EQ(std::count_if(hints.begin(), hints.end(), [](const std::string& h) { return h.starts_with("pull is off"); }), 0);
  // Desk's host is imported; the phone's is not.
  EXPECT_NE(std::find(hints.begin(), hints.end(), "peer dev-x (phone) has not been imported locally"), hints.end());
  // Exactly one such hint: Desk matches an imported origin, and the own staging row gets none
  // although its report line says "imported locally: no".
  EXPECT_EQ(std::count_if(hints.begin(), hints.end(), [](const std::string& h) { return h.starts_with("peer "); }), 1);

  StatusFacts off = fixture_facts();
  off.daemon_config = DaemonConfigPresent{"/c/tm-sync/config.toml", false};
  text = render_status_report(off);
  EXPECT_NE(text.find("daemon mode: push (pull=false, config: /c/tm-sync/config.toml)" + kModeTail), std::string::npos);
  // The own file lies in plain `sync`'s host folder, and plain `sync`
  // always pulls: nothing to say. In the daemon's layout it is said.
  auto plain_hints = status_hints(off);
  EXPECT_EQ(std::count_if(plain_hints.begin(), plain_hints.end(), [](const std::string& h) { return h.starts_with("pull is off"); }), 0);
  // Moves the own staging row to the daemon's layout while its path stays as it was, so the
  // changed hint can come from the layout field and not from the path text.
  for (auto& r : off.rows)
    if (r.entry.role == EntryRole::OwnStaging) r.entry.layout = EntryLayout::TwoLevel;
  // front() also pins the position: the pull hint comes before the mixed-layout hint, which these
  // rows still bring up.
  EXPECT_EQ(status_hints(off).front(), "pull is off in /c/tm-sync/config.toml: the daemon only pushes, so peers below "
                                        "are not imported by it (set pull = true there; `tm-sync sync` pulls whatever "
                                        "that file says)");

  // Unreadable: its error in place of the mode, no pull hint of either kind.
  StatusFacts bad = fixture_facts();
  // The parser's message goes into the parentheses as it is. The expected text runs on to
  // "layouts: " to show that nothing stands between the error and that line.
  bad.daemon_config = DaemonConfigUnreadable{"TOML parse error at line 2, column 8: invalid type"};
  text = render_status_report(bad);
  EXPECT_NE(text.find("daemon mode: (could not read tm-sync config: TOML parse error at line 2, column 8: invalid "
                      "type)\nlayouts: "),
            std::string::npos)
      << text;
  // The fixture does hold a peer that is not imported, so the silence checked here comes from the
  // unknown pull setting and not from a lack of peers.
  for (const auto& h : status_hints(bad)) {
    EXPECT_FALSE(h.starts_with("pull is off") || h.starts_with("peer ")) << h;
  }
}

// The last pass has three forms: nothing persisted, which the full reports above cover, an
// unreadable file, and a stored report. The latter two are set here.
TEST(StatusReport, LastPassForms) {
  StatusFacts f = unreachable_facts();
  // An error in last_pass means that the report file was there but could not be parsed. It is
  // shown in place and the rest of the report still follows.
  f.last_pass = std::unexpected(std::string("trailing characters at line 1 column 3"));
  std::string text = render_status_report(f);
  EXPECT_NE(text.find(kModeTail + "\nLast pass: (could not read last-sync-report.json: trailing characters at line 1 "
                                  "column 3)\n\nEntries: (none)\n"),
            std::string::npos)
      << text;

  SyncReport report = SyncReport::begin(SyncMode::Push, at("2026-03-01T10:00:00Z"));
  report.finished = at("2026-03-01T10:00:05Z");
  // The report goes in as an optional because last_pass tells an empty value, no pass yet, from an
  // error, a file that cannot be read.
  f.last_pass = std::optional<SyncReport>(report);
  text = render_status_report(f);
  // Compares with render_last_pass's own output, so this checks where the block stands and the
  // blank lines around it; its wording is not pinned here.
  EXPECT_NE(text.find(kModeTail + "\n" + render_last_pass(report) + "\nEntries: (none)\n"), std::string::npos) << text;
}

// Each case builds one device id, d, from at most one 2-level file and some 3-level folders, and
// compares the full hint list. The choice of the pull is given through not_pulled; the event
// counts then decide between "safe to delete" and "do NOT delete".
TEST(StatusReport, FilesOfOneDeviceIdFollowThePullsChoice) {
  // Rows as the classification leaves them: the files the pull passes over
  // carry its reason; the hints follow that choice, never the sizes.
  struct Case {
    const char* name;
    std::vector<const char*> three_hosts;  // 3-level folders of device d, each kept or passed over
    std::int64_t two_level_events;         // the 2-level file's events; -1: unreadable
    bool two_level_kept;
    // The complete list in order; an empty one means that the rows must bring up no hint at all.
    std::vector<std::string> want;
  };
  // The counts inside these reasons are plain text that the hints quote. They need not match the
  // rows: the case with 2 events in the 2-level file still carries "5 vs 0" and must get the keep
  // hint, so the decision has to come from the summary.
  const std::string passed = "duplicate device_id d; kept /s/h1/d/sync.db (more events: 5 vs 0)";
  const std::string kept_two = "duplicate device_id d; kept /s/d/sync.db (more events: 5 vs 2)";
  const std::string mixed =
      "sync folder has both 2-level ({device_id}/*.db: the daemon and `sync --mode`) and 3-level "
      "({hostname}/{device_id}/*.db: plain `sync`) databases; every pull reads both, so this is only a problem for a "
      "device id found in both (see below)";
  // Wording for a device id with one host folder beside its 2-level file: one machine that syncs
  // in two ways. The members are listed in row order, which is why the path stands before h1 here
  // but after desk in the fixture's report.
  auto one_device = [](int n, const std::string& members) {
    return "device_id d appears under " + std::to_string(n) + " folders: " + members +
           " — one device syncs both with plain `tm-sync sync` ({hostname}/{device_id}/sync.db) and with the daemon "
           "or `sync --mode` ({device_id}/sync.db); use one way on that device, and delete the other layout's file "
           "once the file it keeps holds all its events";
  };
  // Wording for more than one host folder under the same id. The number counts the 2-level file
  // too, so hosts h1 and h2 give 3 folders.
  auto two_machines = [](int n, const std::string& members) {
    return "device_id d appears under " + std::to_string(n) + " folders: " + members +
           " — two machines share one device id (a copied data folder), and pulling both can truncate history; give "
           "one of them a new id: stop its tm-server, delete the file device_id in the server's folder "
           "(~/.local/share/timora/tm-server-next/ for the default profile), start tm-server again and sync, then "
           "delete that machine's old folder here";
  };
  // Expected where the file passed over has a readable summary with zero events. An unreadable
  // file does not qualify, since its count is not known.
  const std::string empty_hint = "/s/d/sync.db (2.0 KB) holds no events and no pull reads it (" + passed +
                                 "); safe to delete (the file-synchronisation tool will propagate the delete)";
  // Expected for a file passed over that holds events or cannot be read; the reason is repeated
  // word for word inside the parentheses.
  auto keep_hint = [](const std::string& path, const std::string& reason) {
    return path + " (2.0 KB) is not pulled (" + reason +
           "); events that only it holds reach no peer — do NOT delete it before the file that is pulled holds them";
  };
  // In the fifth case h1 is pulled, the empty 2-level file may be deleted, and h2 with its 5
  // events must be kept, so both endings appear in one list. In the last case the 2-level file
  // stands alone and is pulled, so there is no mix, no shared id and no hint.
  const std::vector<Case> cases = {
      {"empty 2-level copy passed over", {"h1"}, 0, false, {mixed, one_device(2, "/s/d/sync.db, h1"), empty_hint}},
      {"2-level copy with events passed over", {"h1"}, 2, false,
       {mixed, one_device(2, "/s/d/sync.db, h1"), keep_hint("/s/d/sync.db", passed)}},
      {"unreadable 2-level copy is never called safe", {"h1"}, -1, false,
       {mixed, one_device(2, "/s/d/sync.db, h1"), keep_hint("/s/d/sync.db", passed)}},
      {"the 2-level file is the one pulled", {"h1"}, 5, true,
       {mixed, one_device(2, "/s/d/sync.db, h1"), keep_hint("/s/h1/d/sync.db", kept_two)}},
      {"two hosts: a copied data folder", {"h1", "h2"}, 0, false,
       {mixed, two_machines(3, "/s/d/sync.db, h1, h2"), empty_hint, keep_hint("/s/h2/d/sync.db", passed)}},
      {"no 3-level entry", {}, 0, true, {}},
  };
  for (const auto& c : cases) {
    StatusFacts f = unreachable_facts();
    // An unreadable configuration gives no pull or import hints, so the wanted lists hold just
    // those about the files.
    f.daemon_config = DaemonConfigUnreadable{"x"};
    SyncDirEntry two = db_entry("/s/d/sync.db", EntryLayout::TwoLevel, EntryRole::Peer, 2048, std::nullopt, "d");
    if (!c.two_level_kept) two.not_pulled = passed;
    // Starts as a failed read, and -1 leaves it that way. Zero replaces it with a readable summary
    // of one bucket without events, which keeps "empty" and "unknown" apart.
    std::expected<DbSummary, std::string> two_summary = std::unexpected(std::string("unreadable"));
    if (c.two_level_events >= 0) two_summary = summary(std::nullopt, {{"w", c.two_level_events}}, std::nullopt);
    // The 2-level row goes in first, so its path leads the member lists and its hint comes before
    // that of h2.
    f.rows.push_back(row(two, two_summary));
    for (std::size_t i = 0; i < c.three_hosts.size(); ++i) {
      const std::string host = c.three_hosts[i];
      // The temporary path string lives until the end of this statement, and db_entry copies the
      // text into its own members before that.
      SyncDirEntry e = db_entry(("/s/" + host + "/d/sync.db").c_str(), EntryLayout::ThreeLevel, EntryRole::Peer, 2048,
                                host, "d");
      // h1 is pulled unless the 2-level file is; any further host is passed over.
      if (c.two_level_kept) e.not_pulled = kept_two;
      else if (i > 0) e.not_pulled = passed;
      // Each 3-level file holds 5 events, so one that is passed over always falls under the keep
      // hint.
      f.rows.push_back(row(e, summary(host, {{"w", 5}}, std::nullopt)));
    }
    // Comparing whole lists catches an extra or misplaced hint as well as a missing one.
    EXPECT_EQ(status_hints(f), c.want) << c.name;
  }
}

TEST(StatusReport, RowsWithoutASummaryAndTopLevelDatabases) {
  StatusFacts f = unreachable_facts();
  f.daemon_config = DaemonConfigUnreadable{"x"};
  // A database at the top never counts for layouts or orphans; a failed
  // summary still counts for the test-name hint.
  SyncDirEntry root = db_entry("/s/stray.db", EntryLayout::None, EntryRole::Unrecognised, 10, std::nullopt, std::nullopt);
  // The re-exported bucket is still reported for this file, though neither its hostname "other"
  // nor its place at the top brings up a further hint.
  f.rows.push_back(row(root, summary("other", {{"a-synced-from-b", 1}}, std::nullopt)));
  f.rows.push_back(row(db_entry("/s/h/d/test.db", EntryLayout::ThreeLevel, EntryRole::Peer, 10, "h", "d"),
                       std::unexpected(std::string("failed"))));
  // Two re-exported buckets in one file give one hint, not two. The file belongs to a peer, so the
  // text points to its owner and offers no command.
  f.rows.push_back(row(db_entry("/s/h/e/my-test.db", EntryLayout::ThreeLevel, EntryRole::Peer, 10, "h", "e"),
                       summary("h", {{"x-synced-from-y", 1}, {"z-synced-from-y", 2}}, std::nullopt)));
  // Hints on re-exported buckets follow row order, and the one on test names comes last. The row
  // with the failed summary adds to the latter alone, as its buckets are unknown.
  EXPECT_EQ(status_hints(f),
            (std::vector<std::string>{
                "/s/stray.db still contains re-exported …-synced-from-… buckets; only its owning device can prune it",
                "/s/h/e/my-test.db still contains re-exported …-synced-from-… buckets; only its owning device can prune "
                "it",
                "staging databases are still named test.db — leftover test scaffolding in a directory users are told "
                "to inspect"}));

  // my-test.db alone is no test name.
  f.rows.erase(f.rows.begin() + 1);
  // Erasing index 1 removes h/d/test.db. The two hints on re-exported buckets remain; a match on
  // the ending of my-test.db would make it three.
  EXPECT_EQ(status_hints(f).size(), 2u);
}

// The own staging file is still in the rows with its old newest event, but without the server's
// newest time there is nothing to measure that age against.
TEST(StatusReport, UnreachableServerNeverWarnsAboutOwnStaging) {
  StatusFacts f = fixture_facts();
  f.device_id.reset();
  f.server_newest.reset();
  // Desk counted as imported in the fixture. Without origins it does not, so with pull on it now
  // gets the import hint as well.
  f.imported_origins.clear();
  f.daemon_config = DaemonConfigPresent{"/c/tm-sync/config.toml", true};
  auto hints = status_hints(f);
  for (const auto& h : hints) EXPECT_FALSE(h.starts_with("own staging newest")) << h;
  EXPECT_NE(std::find(hints.begin(), hints.end(), "peer dev-peer (Desk) has not been imported locally"), hints.end());
  // The search text runs into the next row because other rows also say "imported locally: no";
  // this ties the line to the desk row.
  EXPECT_NE(render_status_report(f).find("    imported locally: no\n  [peer         2-level]"), std::string::npos);
}

// Folder names, device ids and bucket hostnames come from other machines, and printed raw they
// could colour the terminal or forge report lines. The row puts control characters into all three.
TEST(StatusReport, ControlCharactersFromPeersAreEscaped) {
  StatusFacts f = unreachable_facts();
  f.rows.push_back(row(db_entry("/s/h\x1b/d\n/sync.db", EntryLayout::ThreeLevel, EntryRole::Peer, 10, "h\x1b", "d\n"),
                       summary("evil\r\nhost", {{"b", 1}}, std::nullopt)));
  f.daemon_config = DaemonConfigPresent{"/c/config.toml", true};
  std::string text = render_status_report(f);
  // Escape and carriage return have no place in the report, so a plain search finds a leak. Line
  // feeds end the report's own lines, so the two checks on escaped text further down cover them.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("    hostname (buckets): evil\\r\\nhost\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  ! peer d\\n (evil\\r\\nhost) has not been imported locally\n"), std::string::npos) << text;
}

// Leaves metadata.end and last_updated unset, so a test on times adds just the ones it is about.
tm_models::Bucket server_bucket(const std::string& id, tm_models::Json data = tm_models::Json::object()) {
  tm_models::Bucket b;
  b.id = id;
  b.data = std::move(data);
  return b;
}

// Desk Top becomes desk_top and Phone becomes phone, so names are sanitised from either source.
// With two markers the part between them counts, giving a. An empty name after the marker, an id
// without one and an origin of 7, which is no string, add nothing.
TEST(StatusServerFacts, ImportedOriginsFromIdsAndData) {
  std::map<std::string, tm_models::Bucket> buckets;
  for (auto b : {server_bucket("w-synced-from-Desk Top"), server_bucket("w-synced-from-a-synced-from-b"),
                 server_bucket("ends-synced-from-"), server_bucket("plain"),
                 server_bucket("x", {{"$tm.sync.origin", "Phone"}}), server_bucket("y", {{"$tm.sync.origin", 7}})}) {
    buckets[b.id] = b;
  }
  auto origins = imported_origins(buckets);
  EXPECT_EQ(origins, (std::unordered_set<std::string>{"desk_top", "a", "phone"}));
}

// An empty map gives no time at all. Bucket c has neither a metadata end nor a last update and
// must be skipped without spoiling the result.
TEST(StatusServerFacts, NewestFromMetadataEndElseLastUpdated) {
  std::map<std::string, tm_models::Bucket> buckets;
  EXPECT_FALSE(server_newest_time(buckets));
  auto a = server_bucket("a");
  a.metadata.end = at("2026-03-01T00:00:00Z");
  a.last_updated = at("2026-03-09T00:00:00Z");  // the metadata end wins
  auto b = server_bucket("b");
  // One nanosecond past the second, to show that the time comes through without being rounded.
  b.last_updated = at("2026-03-02T00:00:00.000000001Z");
  auto c = server_bucket("c");
  buckets = {{"a", a}, {"b", b}, {"c", c}};
  // The latest over the buckets: a gives 1 March from its metadata end and b gives 2 March. Had
  // a's last update counted, the answer would be 9 March.
  EXPECT_EQ(server_newest_time(buckets), at("2026-03-02T00:00:00.000000001Z"));
  buckets.erase("b");
  EXPECT_EQ(server_newest_time(buckets), at("2026-03-01T00:00:00Z"));
}

}  // namespace
}  // namespace tm_sync
