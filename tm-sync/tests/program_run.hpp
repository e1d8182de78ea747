// The tm-sync binary run as users run it, for the program tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tm_testsupport/server_process.hpp"

namespace tm_sync::test {

// What a finished run left: its exit code (none when it did not end in time)
// and its two output streams.
struct ProgramRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// HOME at `home`, XDG_DATA_HOME and XDG_CONFIG_HOME at its data/ and config/.
inline std::map<std::string, std::string> home_env(const std::string& home) {
  return {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}, {"XDG_CONFIG_HOME", home + "/config"}};
}

// tm-sync with `args`, in home_env(`home`) with `extra_env` on top; not waited
// for, and given no port of its own.
inline bbtest::Options sync_options(const std::string& home, std::vector<std::string> args,
                                    const std::map<std::string, std::string>& extra_env = {}) {
  bbtest::Options o;
  o.binary = TM_SYNC_BINARY;
  o.args = std::move(args);
  o.pass_port = false;
  o.wait_ready = false;
  o.env = home_env(home);
  for (const auto& [k, v] : extra_env) o.env[k] = v;
  return o;
}

// Runs tm-sync to its end (two minutes at the most) as sync_options() says.
inline ProgramRun run_sync(const std::string& home, std::vector<std::string> args,
                           const std::map<std::string, std::string>& extra_env = {}) {
  bbtest::ServerProcess p(sync_options(home, std::move(args), extra_env));
  ProgramRun r;
  r.code = p.wait(std::chrono::seconds(120));
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace tm_sync::test
