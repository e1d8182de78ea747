// Window and AFK buckets of one host on a real tm-server, filled through
// REST, and settings put there.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tm_testsupport/server_process.hpp"

namespace tm_notify_test {

inline void ok(const std::optional<fwtest::Reply>& r, const std::string& what) {
  ASSERT_TRUE(r) << what;
  ASSERT_TRUE(r->status == 200 || r->status == 201 || r->status == 304) << what << ": " << r->status << " " << r->body;
}

inline void put_setting(const bbtest::ServerProcess& s, const std::string& key, const std::string& json) {
  ok(s.request("POST", "/api/0/settings/" + key, json, {"Content-Type: application/json"}), key);
}

class Seed {
 public:
  // `headers` go with every request (an Authorization line for a server
  // that demands a key).
  Seed(const bbtest::ServerProcess& s, std::string host, std::vector<std::string> headers = {})
      : s_(s), host_(std::move(host)), headers_(std::move(headers)) {
    headers_.push_back("Content-Type: application/json");
    bucket(window(), "currentwindow");
    bucket(afk(), "afkstatus");
  }
  std::string window() const { return "tm-watcher-window_" + host_; }
  std::string afk() const { return "tm-watcher-afk_" + host_; }

  // One window event: `app` and `title` from `start` (RFC 3339) for `seconds`.
  void app(const std::string& start, double seconds, const std::string& app, const std::string& title = "t") {
    event(window(), start, seconds, R"({"app":")" + app + R"(","title":")" + title + R"("})");
  }
  void status(const std::string& start, double seconds, bool active) {
    event(afk(), start, seconds, active ? R"({"status":"not-afk"})" : R"({"status":"afk"})");
  }

 private:
  void bucket(const std::string& id, const std::string& type) {
    ok(s_.request("POST", "/api/0/buckets/" + id,
                  R"({"type":")" + type + R"(","client":"seed","hostname":")" + host_ + R"("})", headers_),
       id);
  }
  void event(const std::string& bucket, const std::string& start, double seconds, const std::string& data) {
    ok(s_.request("POST", "/api/0/buckets/" + bucket + "/events",
                  R"([{"timestamp":")" + start + R"(","duration":)" + std::to_string(seconds) + R"(,"data":)" + data +
                      "}]",
                  headers_),
       bucket);
  }
  const bbtest::ServerProcess& s_;
  std::string host_;
  std::vector<std::string> headers_;
};

}  // namespace tm_notify_test
