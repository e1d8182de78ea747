// Runs the real tm-notify binary to its end, with temporary HOME and XDG
// folders of its own, and gives what it wrote.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tm_testsupport/server_process.hpp"

namespace nbtest {

class NotifyRun {
 public:
  // Starts tm-notify with `args` (and the extra environment) and waits for
  // it to end, at most `timeout`.
  explicit NotifyRun(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     std::chrono::seconds timeout = std::chrono::seconds(60));

  std::optional<int> code() const { return code_; }
  double seconds() const { return seconds_; }
  std::string out() const { return proc_->out(); }
  std::string err() const { return proc_->err(); }
  std::filesystem::path home() const { return proc_->home(); }
  // Where the program keeps its files under that home.
  std::filesystem::path config_file() const { return home() / "config" / "timora" / "tm-notify" / "config.toml"; }
  std::filesystem::path log_file() const { return home() / "data" / "timora" / "Logs" / "tm-notify" / "tm-notify.log"; }
  std::string log() const;

 private:
  std::unique_ptr<bbtest::ServerProcess> proc_;
  std::optional<int> code_;
  double seconds_ = 0;
};

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);

}  // namespace nbtest
