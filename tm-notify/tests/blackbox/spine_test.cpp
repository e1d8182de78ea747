// The spine end to end: the real binary against a real tm-server (or against
// nothing), with temporary homes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "default_file.hpp"
#include "notify_process.hpp"

namespace nbtest {
namespace {

using bbtest::ServerProcess;
using bbtest::TempDir;

// Each search resumes one character after the last hit, so overlapping matches count too: "aa" in
// "aaa" gives 2. The tests use it where a line must appear exactly once, which a plain find cannot
// tell.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The key goes into the path as it stands and the text is sent unchanged, so the caller supplies
// valid JSON, quotes included for a string. Both 200 and 201 pass, which lets the same key be
// written repeatedly. A failed ASSERT here only leaves this helper: the test is marked failed but
// its body runs on.
void put_setting(const ServerProcess& s, const std::string& key, const std::string& json) {
  auto r = s.request("POST", "/api/0/settings/" + key, json, {"Content-Type: application/json"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->status == 200 || r->status == 201) << r->status << r->body;
}

// A port that accepts connections and tells whether anyone came.
class Listener {
 public:
  // Binds to loopback with port 0, which makes the kernel pick a free port, so tests running side
  // by side do not collide over a fixed number.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure is what leaves sin_port at 0 and so asks for a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // getsockname reads this as the buffer's size and then fills the address with the port really
    // chosen. It has to come after bind, since before that there is no port to report.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port comes back in network byte order; without the conversion the number passed to
    // --port would be wrong on a little-endian machine.
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }
  // Connections are never accepted, so one that was made stays in the listen queue and keeps the
  // socket readable. Ask after the process under test has ended, because the answer holds only for
  // the moment of the call.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 returns at once. Nothing pending gives 0 and an error gives -1, and both read
    // as not connected.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// No -c is given, so the run uses the config path inside its own home, where no file exists yet.
// Ending with code 0 shows that being disabled counts as a normal end and not as a failure.
TEST(Spine, FirstRunWritesTheDefaultAndStopsWhileDisabled) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.err();
  NotifyRun run({"--port", std::to_string(server.port())});
  ASSERT_EQ(run.code(), 0) << run.err();
  std::string cfg = run.config_file().string();
  std::string log = run.log();
  const std::string want[] = {
      "] Starting...",
      "INFO tm_notify::logging] Logging initialized (log file: " + run.log_file().string() + ")",
      "INFO tm_notify] Config file not found at " + cfg + ", creating default configuration",
  };
  // Each text is searched in the whole log, so this proves presence and not order.
  for (const auto& w : want) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
  EXPECT_NE(log.find("INFO tm_notify] Default configuration saved to " + cfg), std::string::npos) << log;
  EXPECT_NE(log.find("INFO tm_notify] Notifications disabled; set enabled = true in tm-notify settings to opt in"),
            std::string::npos)
      << log;
  // Both outputs carry the same lines.
  EXPECT_EQ(run.err(), log);
  // The leading \n requires another line before "Starting...", and the closing one requires that
  // nothing follows the dots. The bracket must hold a date, a time to the second, the level and
  // the target, in that order.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO tm_notify\] Starting\.\.\.\n)")));

  EXPECT_EQ(slurp(run.config_file()), tm_notify::testdata::kDefaultFile);
  // The service's own client lock.
  auto locks = run.home() / "data" / "timora" / "client_locks";
  // The lock's name carries host and port, so clients of two servers on different ports get
  // different files.
  EXPECT_TRUE(std::filesystem::exists(locks / ("tm-notify-at-127.0.0.1-on-" + std::to_string(server.port()))));
}

// The three runs share one config path. The first finds no file there and writes the default one;
// the later two read that file, so both ways of ending up disabled are covered.
TEST(Spine, DisabledEndsEveryCommandSuccessfully) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.err();
  TempDir dir;
  std::string cfg = dir.file("c.toml");
  // Only the first element names its type: the list's element type is deduced from it, and the
  // bare braces after it are converted to match.
  for (std::vector<std::string> cmd : {std::vector<std::string>{"checkin"}, {"checkin-detailed"}, {"start"}}) {
    std::vector<std::string> args = {"-c", cfg, "--port", std::to_string(server.port())};
    args.insert(args.end(), cmd.begin(), cmd.end());
    NotifyRun run(args);
    EXPECT_EQ(run.code(), 0) << cmd[0] << run.err();
    EXPECT_EQ(count(run.err(), "Notifications disabled;"), 1u) << run.err();
    // The check-ins hold a lock of their own, never the service's.
    std::string lock = (cmd[0] == "start" ? "tm-notify-at-127.0.0.1-on-" : "tm-notify-checkin-at-127.0.0.1-on-") +
                       std::to_string(server.port());
    EXPECT_TRUE(std::filesystem::exists(run.home() / "data" / "timora" / "client_locks" / lock)) << lock;
  }
}

// The service's five attempts with their pauses are tested in process
// (run_test.cpp), where the pauses need not be waited out.

TEST(Spine, ClosedPortCheckinFailsAtOnce) {
  // free_port supplies a port on which no server is expected. The absence of "not ready" shows
  // that a check-in does not go through the waiting that the service does at start.
  for (const char* cmd : {"checkin", "checkin-detailed"}) {
    NotifyRun run({"--port", std::to_string(bbtest::free_port()), cmd});
    EXPECT_EQ(run.code(), 1) << run.err();
    EXPECT_EQ(run.log().find("not ready"), std::string::npos);
    EXPECT_NE(run.log().find("ERROR tm_notify] Fatal error: error sending request"), std::string::npos) << run.log();
    // The opening ") (" pins the hint to the place right after the closing bracket of the request
    // error, so the original cause stays in front of it.
    EXPECT_NE(run.err().find(") (no Timora server answers on 127.0.0.1 port "), std::string::npos) << run.err();
  }
}

// 65536 is one above the largest 16-bit port. The missing log file shows that arguments are judged
// before logging is set up, so a usage error leaves no log behind. Help is a success and goes to
// standard output, not to the error stream.
TEST(Spine, UsageErrorsExitTwoBeforeAnything) {
  NotifyRun run({"--port", "65536"});
  EXPECT_EQ(run.code(), 2);
  EXPECT_NE(run.err().find("65536"), std::string::npos) << run.err();
  EXPECT_FALSE(std::filesystem::exists(run.log_file()));
  NotifyRun help({"--help"});
  EXPECT_EQ(help.code(), 0);
  EXPECT_NE(help.out().find("Provides desktop notifications"), std::string::npos);
}

// The four contents are a port out of range, a number where a boolean belongs, a fractional
// threshold, and an alert without its required `positive`. Each must end the run with code 1.
TEST(Spine, ABrokenFileStopsBeforeAnyRequest) {
  const char* cases[] = {
      "http_port = 65536\n",
      "enabled = 1\n",
      "[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [30.0]\npositive = true\n",
      "[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [30]\n",
  };
  for (const char* content : cases) {
    // A new listener for each case keeps a connection made in one from being counted in the next.
    // Its port is passed with --port, so a request to the server would show up here.
    Listener l;
    TempDir dir;
    dir.write("c.toml", content);
    NotifyRun run({"-c", dir.file("c.toml"), "--port", l.port()});
    EXPECT_EQ(run.code(), 1) << content;
    EXPECT_NE(run.log().find("ERROR tm_notify] Fatal error: Failed to parse config file " + dir.file("c.toml") + ": "),
              std::string::npos)
        << run.log();
    // The user's text must survive as it was; a broken file is never replaced by the default one.
    EXPECT_EQ(slurp(dir.file("c.toml")), content);
    EXPECT_FALSE(l.connected()) << content;
  }
}

// XDG_DATA_HOME names a regular file, so creating a folder below it fails with ENOTDIR, which is
// error 20 on Linux. The whole error output is compared, so no other line may accompany the
// message. The config file's absence shows that the log folder comes before the configuration.
TEST(Spine, NoLogFolderStopsBeforeAnything) {
  Listener l;
  TempDir dir;
  dir.write("not-a-folder", "x");
  NotifyRun run({"--port", l.port()}, {{"XDG_DATA_HOME", dir.file("not-a-folder")}});
  EXPECT_EQ(run.code(), 1);
  // The OS's text, then what failed and where.
  EXPECT_EQ(run.err(), "Error: Not a directory (os error 20) (creating the log folder " + dir.file("not-a-folder") +
                           "/timora/Logs/tm-notify)\n");
  EXPECT_FALSE(l.connected());
  EXPECT_FALSE(std::filesystem::exists(run.config_file()));
}

// The file says disabled throughout and only the server's value changes between runs, so a
// difference in the outcome comes from the server. The steps build on one another: each
// put_setting replaces the value left by the step before.
TEST(Spine, ServerSettingOverridesTheFile) {
  ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.err();
  TempDir dir;
  dir.write("c.toml", "enabled = false\n");
  std::string port = std::to_string(server.port());

  put_setting(server, "tm-notify", R"({"enabled": true})");
  NotifyRun on({"-c", dir.file("c.toml"), "--port", port, "checkin"});
  std::string log = on.log();
  EXPECT_NE(log.find("INFO tm_notify] Loaded configuration from Timora settings API (overrides local TOML)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Notifications disabled"), std::string::npos) << log;
  EXPECT_EQ(slurp(dir.file("c.toml")), "enabled = false\n");

  // A value that is no configuration keeps the file, with a warning.
  for (const char* bad : {"true", R"({"enabled": 1})", R"("on")"}) {
    put_setting(server, "tm-notify", bad);
    NotifyRun kept({"-c", dir.file("c.toml"), "--port", port, "checkin"});
    EXPECT_EQ(kept.code(), 0) << bad << kept.err();
    EXPECT_NE(kept.log().find("WARN tm_notify] Server tm-notify config is malformed, falling back to local config: "),
              std::string::npos)
        << kept.log();
    EXPECT_NE(kept.log().find("Notifications disabled"), std::string::npos);
  }

  // null: no configuration on the server.
  put_setting(server, "tm-notify", "null");
  // The expected line is logged at debug level, hence -v. An unset value is an ordinary state, so
  // it is not reported as malformed.
  NotifyRun none({"-v", "-c", dir.file("c.toml"), "--port", port, "checkin"});
  EXPECT_EQ(none.code(), 0);
  EXPECT_NE(none.log().find("DEBUG tm_notify] No tm-notify config on server (using local TOML)\n"), std::string::npos)
      << none.log();
}

// The stored value would enable notifications if it could be read. The run has no key and gets
// 401, so it ends with "Notifications disabled" from the default file in its fresh home, and with
// code 0.
TEST(Spine, AnApiKeyOnTheServerLeavesTheFileInForce) {
  TempDir cfg;
  cfg.write("config.toml", "[auth]\napi_key = \"k\"\n");
  bbtest::Options o;
  o.args = {"--config", cfg.path() + "/config.toml"};
  ServerProcess server(o);
  ASSERT_TRUE(server.ready()) << server.err();
  auto r = server.request("POST", "/api/0/settings/tm-notify", R"({"enabled": true})",
                          {"Content-Type: application/json", "Authorization: Bearer k"});
  ASSERT_TRUE(r->status == 200 || r->status == 201) << r->status;

  NotifyRun run({"-v", "--port", std::to_string(server.port())});
  EXPECT_EQ(run.code(), 0) << run.err();
  std::string log = run.log();
  // A server whose key tm-notify does not have: said at warn, with what to do.
  EXPECT_NE(log.find("WARN tm_notify] Reading the tm-notify setting failed with HTTP status client error "
                     "(401 Unauthorized)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("asks for an API key and "), std::string::npos) << log;
  EXPECT_NE(log.find("Notifications disabled"), std::string::npos);
}

}  // namespace
}  // namespace nbtest
