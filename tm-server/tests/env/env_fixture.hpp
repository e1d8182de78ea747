// Test helpers: a temporary HOME with XDG folders, and running a check in a
// child process (the profile is fixed once per process, and fatal stops exit).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tm_server::test {

// Sets HOME, XDG_DATA_HOME and XDG_CONFIG_HOME to fresh folders below one
// temporary folder (home/, data/, config/); restores them and removes the
// folder on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path local() const { return root_ / "data"; }
  std::filesystem::path roaming() const { return root_ / "config"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_[3];
};

// Sets or unsets one variable for the scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  ~EnvVar();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

}  // namespace tm_server::test
