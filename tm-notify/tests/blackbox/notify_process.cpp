/*
 * Runs the program to its end inside the constructor, through the harness that also runs the
 * servers, so the accessors read a finished process.
 */
#include "notify_process.hpp"

#include <fstream>
#include <sstream>

namespace nbtest {

NotifyRun::NotifyRun(std::vector<std::string> args, std::map<std::string, std::string> env,
                     std::chrono::seconds timeout) {
  bbtest::Options o;
  o.binary = TM_NOTIFY_BINARY;
  o.args = std::move(args);
  o.env = std::move(env);
  // Callers put any --port in `args` themselves.
  o.pass_port = false;
  o.wait_ready = false;
  auto start = std::chrono::steady_clock::now();
  proc_ = std::make_unique<bbtest::ServerProcess>(std::move(o));
  code_ = proc_->wait(timeout);
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // No code means the timeout passed: the process is stopped and code() stays empty, which equals
  // no expected status.
  if (!code_) proc_->stop();
}

std::string NotifyRun::log() const { return slurp(log_file()); }

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // An unopened file inserts nothing, leaving "".
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nbtest
