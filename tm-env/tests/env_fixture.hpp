// Test helpers: a temporary HOME with XDG folders, and running a check in a
// child process (the profile is fixed once per process, and fatal stops exit).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_env::test {

// Sets HOME, XDG_DATA_HOME and XDG_CONFIG_HOME to fresh folders below one
// temporary folder (home/, data/, config/); restores them and removes the
// folder on destruction.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::filesystem::path root() const { return root_.dir(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path local() const { return root() / "data"; }
  std::filesystem::path roaming() const { return root() / "config"; }

 private:
  tm_testsupport::TempDir root_{"tm-env"};
  tm_testsupport::EnvVar home_, local_, roaming_;
};

using tm_testsupport::EnvVar;

struct ChildResult {
  int exit_code = -1;  // -1: killed by a signal
  std::string report;  // what the function returned ("" means it was satisfied)
  std::string out;     // its standard output
  std::string err;     // its standard error
};

// Runs `fn` in a forked child and collects its report and output. The child
// exits 0 after `fn` returns, unless `fn` stops the process itself.
ChildResult run_child(const std::function<std::string()>& fn);

// Writes `text` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace tm_env::test
