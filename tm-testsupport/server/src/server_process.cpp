/*
 * The constructor builds arguments and a clean environment, spawns the program with its output
 * sent to files in the temporary home, and may poll until it answers. From then on pid_ above zero
 * means a child not yet collected, and exit_code_ holds the status once it is. Whichever method
 * collects the child sets pid_ back to -1, so no later signal can reach a process that has taken
 * over the number. The destructor stops the child and then searches its error output.
 */
#include "tm_testsupport/server_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bbtest {

// The text is built once on first use, so the returned reference stays valid for later callers.
const std::string& server_binary() {
  static const std::string path = TM_SERVER_BINARY;
  return path;
}

namespace {

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

ServerProcess::ServerProcess(Options o) {
  port_ = free_port();
  std::vector<std::string> args = {o.binary};
  if (o.pass_port) {
    args.push_back("--port");
    args.push_back(std::to_string(port_));
  }
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::map<std::string, std::string> env = {
      {"HOME", home()},
      {"XDG_DATA_HOME", home() + "/data"},
      {"XDG_CONFIG_HOME", home() + "/config"},
      {"PATH", "/usr/bin:/bin"},
  };
  // These are passed on from the test's own environment when set, so sanitizer settings and the
  // time zone also apply to the child.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // Applied last, so a test can override the defaults above, HOME and PATH included.
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // The pointers refer into args and env_text, so neither may change between here and the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = home() + "/stdout.txt", err = home() + "/stderr.txt";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order, so the output files are opened before the working folder changes.
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn leaves pid_ at -1; the caller sees this through pid(), not through an
  // exception.
  if (pid_ < 0 || !o.wait_ready) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // Checked on each round, so a server that dies at start ends the wait at once instead of using
    // up the 30 seconds. If the time runs out, the process is left running with ready_ false.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal is reported as a shell does: SIGKILL is 9, which gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return;
    }
    auto r = request("GET", "/api/0/info");
    if (r && r->status == 200) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ServerProcess::~ServerProcess() {
  // Must come before the error output is read, because leak reports are written only as the
  // process exits.
  if (pid_ > 0) stop();
  // A sanitizer report in the server is a failure of whichever test ran it.
  std::string e = err();
  if (e.find("Sanitizer") != std::string::npos || e.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "tm-server reported a sanitizer error:\n" << e;
}

std::optional<fwtest::Reply> ServerProcess::raw(const std::string& request, bool head) const {
  return fwtest::fetch(port_, request, head);
}

std::optional<fwtest::Reply> ServerProcess::request(const std::string& method, const std::string& target,
                                                    const std::string& body,
                                                    const std::vector<std::string>& headers) const {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST without a body still states a length of 0, so the server need not guess whether a body
  // follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return raw(req, method == "HEAD");
}

std::optional<int> ServerProcess::wait(std::chrono::seconds timeout) {
  // A child can be collected only once, so its status is kept and repeated calls return it.
  if (exit_code_) return exit_code_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a time-out the process keeps running and pid_ stays set, so the caller can wait again or
  // stop it.
  return std::nullopt;
}

// The check on pid_ matters: kill() with -1 would signal every process the user is allowed to
// signal.
bool ServerProcess::signal(int signo) const { return pid_ > 0 && ::kill(pid_, signo) == 0; }

std::optional<int> ServerProcess::stop(std::chrono::seconds timeout) {
  if (pid_ > 0) ::kill(pid_, SIGINT);
  auto code = wait(timeout);
  // Reached with a live pid_ only after a time-out. The child is then killed and collected, but
  // exit_code_ stays empty, so later calls also give nullopt.
  if (!code && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return code;
}

std::optional<int> ServerProcess::kill_now() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  // After SIGKILL this normally gives 137; a process collected earlier gives its stored code
  // instead.
  return wait();
}

std::string ServerProcess::out() const { return read_file(home() + "/stdout.txt"); }
std::string ServerProcess::err() const { return read_file(home() + "/stderr.txt"); }

}  // namespace bbtest
