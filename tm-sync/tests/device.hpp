// One device of the black-box sync tests: a real tm-server on a home of its
// own, so it can be killed and started again on the same data (on a new
// free port), and the tm-sync binary run from that home. Not thread-safe;
// one object per device of a test.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.hpp"
#include "tm_client/blocking.hpp"
#include "tm_testsupport/server_process.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_sync::test {

class Device {
 public:
  Device() { start(); }

  const std::string& home() const { return home_.path(); }
  std::uint16_t port() const { return server_->port(); }
  bbtest::ServerProcess& server() { return *server_; }

  // Starts the server on this device's home and port; true once it answers.
  bool start() {
    bbtest::Options o;
    o.env = home_env(home());
    server_ = std::make_unique<bbtest::ServerProcess>(o);
    return server_->ready();
  }
  void kill_server() { server_->kill_now(); }

  // tm-sync with `--port`, `--sync-dir` and `args`, from this home.
  bbtest::Options sync_args(const std::string& sync_dir, std::vector<std::string> args) const {
    std::vector<std::string> all = {"--port", std::to_string(port()), "--sync-dir", sync_dir};
    all.insert(all.end(), args.begin(), args.end());
    return sync_options(home(), std::move(all));
  }
  ProgramRun sync(const std::string& sync_dir, std::vector<std::string> args) const {
    bbtest::ServerProcess p(sync_args(sync_dir, std::move(args)));
    ProgramRun r;
    r.code = p.wait(std::chrono::seconds(240));
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  // A client of this device's server. Only one lives at a time: a second
  // one made while the first is alive is refused (one instance per name,
  // host and port), so a statement that keeps a client() holds no other
  // call of client(), hostname() or device_id() of the same device. A
  // refusal throws, which fails the test there (nothing goes on with a
  // client that is not there).
  tm_client::blocking::TmClient client() const {
    auto c = tm_client::blocking::TmClient::create("127.0.0.1", port(), "tm-sync-test", std::nullopt);
    if (!c) throw std::runtime_error("no client of the device's server: " + c.error().to_string());
    return std::move(*c);
  }
  // The host name the device's client gives; its client lives only inside
  // the call, so this one may share a statement with device_id().
  std::string hostname() const { return client().hostname(); }
  // The device identifier its server reports; empty (and a failure) when
  // it cannot be read.
  std::string device_id() const {
    auto info = client().get_info();
    EXPECT_TRUE(info) << info.error().to_string();
    return info ? info->device_id : "";
  }

 private:
  tm_testsupport::TempDir home_{"tm-sync-device"};
  std::unique_ptr<bbtest::ServerProcess> server_;
};

// Waits (bounded) until the process's standard output holds `text`.
inline bool wait_for_out(const bbtest::ServerProcess& p, const std::string& text,
                         std::chrono::seconds limit = std::chrono::seconds(240)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// (timestamp, duration, data) of every event of a server bucket, newest
// first, as event texts without ids; empty when the bucket is missing.
inline std::vector<std::string> server_events(const tm_client::blocking::TmClient& c, const std::string& bucket) {
  std::vector<std::string> out;
  auto events = c.get_events(bucket, std::nullopt, std::nullopt, std::nullopt);
  if (!events) return out;
  for (auto e : *events) {
    e.id.reset();
    std::string text;
    e.serialize_json(text);
    out.push_back(std::move(text));
  }
  return out;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace tm_sync::test
