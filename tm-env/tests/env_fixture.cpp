/*
 * Points the home and XDG variables at temporary folders, and runs a function in a forked child
 * whose results travel back through files. The child writes its report and both output streams
 * into a private folder; the parent waits for it, reads them and removes the folder.
 */
#include "env_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tm_env::test {
// The paths come from root_, which the class declares first and so constructs first. Just the home
// folder is made here; data and config do not exist until something creates them.
TempHome::TempHome()
    : home_("HOME", home().string()), local_("XDG_DATA_HOME", local().string()),
      roaming_("XDG_CONFIG_HOME", roaming().string()) {
  std::filesystem::create_directories(home());
}

ChildResult run_child(const std::function<std::string()>& fn) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tm-child-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  std::filesystem::path rep = dir / "report", out = dir / "out", err = dir / "err";
  // Text still buffered at the fork would be copied into the child and could be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::string report = fn();
    // The unnamed stream closes at the end of this statement, which matters because _Exit runs no
    // destructors.
    std::ofstream(rep) << report;
    std::fflush(stdout);
    std::_Exit(0);
  }
  ChildResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A function that stops the process leaves no report, so an empty report means success only
  // together with exit code 0.
  if (std::filesystem::exists(rep)) r.report = read_text(rep);
  r.out = read_text(out);
  r.err = read_text(err);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tm_env::test
