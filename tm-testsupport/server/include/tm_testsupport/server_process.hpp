// Starts the real tm-server binary for a test: temporary HOME and XDG
// folders, a free loopback port, output captured to files; stopped with
// SIGINT when the test ends. A sanitizer report in its standard error fails
// the running test. Not thread-safe; one object per test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tm_testsupport/free_port.hpp"
#include "tm_testsupport/temp_dir.hpp"
#include "tm_testsupport/test_client.hpp"

namespace bbtest {

using tm_testsupport::free_port;
using tm_testsupport::TempDir;

// The tm-server program of this build.
const std::string& server_binary();

struct Options {
  std::vector<std::string> args{};            // besides --port
  std::map<std::string, std::string> env{};   // added to the clean environment
  bool pass_port = true;                      // add "--port <port>"
  bool wait_ready = true;                     // wait until /api/0/info answers
  std::string binary = server_binary();       // the program to start
  std::string cwd{};                          // its working folder; empty: this process's
};

class ServerProcess {
 public:
  explicit ServerProcess(Options options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }  // the process id, -1 when it could not start
  const std::string& home() const { return home_.path(); }
  // True once the server answered /api/0/info.
  bool ready() const { return ready_; }

  // One raw request on a fresh connection ("GET /x HTTP/1.1\r\nHost: ...").
  std::optional<fwtest::Reply> raw(const std::string& request, bool head = false) const;
  // A request with Host 127.0.0.1:<port>, Connection: close and the body.
  std::optional<fwtest::Reply> request(const std::string& method, const std::string& target,
                                       const std::string& body = "",
                                       const std::vector<std::string>& headers = {}) const;

  // Sends SIGINT and waits (at most `timeout`); the exit code, or nullopt when
  // it had to be killed.
  std::optional<int> stop(std::chrono::seconds timeout = std::chrono::seconds(20));
  // Kills it with SIGKILL, as a crash would, and waits; the exit code.
  std::optional<int> kill_now();
  // Sends `signo` to the process while it runs; false once it has ended.
  bool signal(int signo) const;
  // Waits for the process to end by itself.
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(20));
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  TempDir home_{"tm-bb"};
  std::uint16_t port_ = 0;
  int pid_ = -1;
  std::optional<int> exit_code_;
  bool ready_ = false;
};

}  // namespace bbtest
