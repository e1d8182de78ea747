// The folders a sync pass run in-process touches, each a fresh temporary
// folder for the scope: the lock folder (XDG_DATA_HOME), the sync folder
// (TM_SYNC_DIR) and the last-pass report file (TM_SYNC_LAST_REPORT, not
// created). A base of test fixtures, so that the variables are set before
// the fixture's servers start.
#pragma once

#include <string>

#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync::test {

class SyncFolders {
 protected:
  tm_testsupport::TempDir locks_{"tm-sync-locks"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", locks_.path()};
  tm_testsupport::TempDir sync_{"tm-sync-folder"};
  tm_testsupport::EnvVar sync_dir_{"TM_SYNC_DIR", sync_.path()};
  tm_testsupport::TempDir report_dir_{"tm-sync-report"};
  std::string report_file_ = report_dir_.file("last.json");
  tm_testsupport::EnvVar report_{"TM_SYNC_LAST_REPORT", report_file_};
};

}  // namespace tm_sync::test
