// Small helpers of the report tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "text_files.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_sync/report.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync::test {

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME pointed at fresh folders below one
// temporary folder (home/, data/, config/, not created) for the scope.
class TempHome {
 public:
  TempHome()
      : home_("HOME", (dir_.dir() / "home").string()),
        data_("XDG_DATA_HOME", (dir_.dir() / "data").string()),
        config_("XDG_CONFIG_HOME", (dir_.dir() / "config").string()) {}
  std::filesystem::path root() const { return dir_.dir(); }
  std::filesystem::path local() const { return dir_.dir() / "data"; }
  std::filesystem::path roaming() const { return dir_.dir() / "config"; }

 private:
  tm_testsupport::TempDir dir_{"tm-sync-report"};
  tm_testsupport::EnvVar home_, data_, config_;
};

inline tm_models::Instant at(const char* text) { return *tm_models::parse_timestamp(text); }

inline std::string golden(const std::string& name) {
  return read_text(std::filesystem::path(TM_SYNC_GOLDEN_DIR) / name);
}

// The push pass of the golden file "push-report.json".
inline SyncReport push_report() {
  SyncReport r = SyncReport::begin(SyncMode::Push, at("2025-03-01T08:15:02.250Z"));
  r.finished = at("2025-03-01T08:15:03.000250Z");
  r.pushed.push_back({"tm-watcher-window_laptop", 2, at("2025-03-01T08:15:00.000000001Z")});
  return r;
}

// The pass of "both-report.json" and "last-pass.txt": one peer of each
// outcome, texts with control characters, an empty host name and device id.
inline SyncReport both_report() {
  SyncReport r = SyncReport::begin(SyncMode::Both, at("2025-03-01T08:15:02Z"));
  r.finished = at("2025-03-01T08:15:09.5Z");
  r.peers.push_back({"6c1f0d2e-desk", "desk", "/home/ana/TimoraSync/desk/6c1f0d2e-desk/sync.db", PeerOutcome::imported(),
                     {{"tm-watcher-window_desk-synced-from-desk", 5, std::nullopt},
                      {"tm-watcher-afk_desk-synced-from-desk", 7, at("2025-02-28T23:00:00.123Z")}}});
  r.peers.push_back({"91ab", "", "/home/ana/TimoraSync/91ab/old.db",
                     PeerOutcome::skipped("incompatible database version 3"), {}});
  r.peers.push_back({"", "tab\tlet", "/home/ana/TimoraSync/tablet/x/sync.db",
                     PeerOutcome::failed("database disk image is malformed\x1b[2J"), {}});
  r.pushed.push_back({"tm-watcher-window_laptop", 3, at("2025-03-01T08:00:00.000250Z")});
  r.pushed.push_back({"tm-watcher-afk_laptop", 0, std::nullopt});
  r.warnings = {"peer \"91ab\" skipped", "line one\nline two"};
  return r;
}

}  // namespace tm_sync::test
