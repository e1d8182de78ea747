// The API key of a server that demands one: tm-notify takes it from the
// local server's configuration file of its profile, as tm-sync does, and a
// refusal says what to do. A real tm-server with [auth] api_key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "notify_process.hpp"
#include "seed.hpp"
#include "tm_models/time.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_platform/utf8.hpp"

namespace nbtest {
namespace {

using bbtest::ServerProcess;
using bbtest::TempDir;

std::string host() { return tm_platform::utf8_lossy(tm_platform::host_name().value_or("unknown")); }

std::string today_at_five() {
  // Today's notifier day began at the last 04:00 UTC.
  auto c = tm_models::Instant::now().saturating_sub(tm_models::Span::seconds(4 * 3600)).civil();
  return fmt::format("{:04}-{:02}-{:02}T05:00:00Z", c.year, c.month, c.day);
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ApiKey, TakenFromTheLocalServersFileAndARefusalSaysWhatToDo) {
  struct Case {
    const char* name;
    const char* shared_file;  // the server configuration file of the default profile
    bool server_reads_shared;  // else the server runs with -c on a file whose key is "other"
    int code;
    const char* log_has;
  };
  const Case cases[] = {
      {"same key", "[auth]\napi_key = \"k-1\"\n", true, 0, "INFO tm_notify] Using API key from server config"},
      {"another key", "[auth]\napi_key = \"k-1\"\n", false, 1, "refused the API key of "},
      {"no key", "port = 1\n", false, 1, "asks for an API key and "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir shared;
    const std::filesystem::path data = std::filesystem::path(shared.path()) / "data";
    const std::filesystem::path server_file = data / "timora" / "tm-server-next" / "config.toml";
    write(server_file, c.shared_file);
    write(std::filesystem::path(shared.path()) / "other.toml", "[auth]\napi_key = \"other\"\n");
    write(std::filesystem::path(shared.path()) / "notify.toml", "enabled = true\n");

    bbtest::Options o;
    o.env = {{"XDG_DATA_HOME", data.string()}};
    if (!c.server_reads_shared) o.args = {"-c", shared.file("other.toml")};
    ServerProcess server(o);
    ASSERT_TRUE(server.ready()) << server.err();
    const std::string key = c.server_reads_shared ? "k-1" : "other";
    tm_notify_test::Seed seed(server, host(), {"Authorization: Bearer " + key});
    seed.status(today_at_five(), 3600, true);
    seed.app(today_at_five(), 3600, "vim");

    NotifyRun r({"-o", "-c", shared.file("notify.toml"), "--port", std::to_string(server.port()), "checkin"},
                {{"TZ", "UTC"}, {"XDG_DATA_HOME", data.string()}});
    EXPECT_EQ(r.code(), c.code) << r.err();
    const std::string log = slurp(data / "timora" / "Logs" / "tm-notify" / "tm-notify.log");
    EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    if (c.code == 0) {
      EXPECT_NE(r.out().find(R"("title":"Time today")"), std::string::npos) << r.out();
    } else {
      // At warn, with the status, the file and the port.
      const std::string warn = "WARN tm_notify] Reading the tm-notify setting failed with HTTP status client error "
                               "(401 Unauthorized)";
      EXPECT_NE(log.find(warn), std::string::npos) << log;
      EXPECT_NE(log.find(server_file.string()), std::string::npos) << log;
      EXPECT_NE(log.find("port " + std::to_string(server.port())), std::string::npos) << log;
      EXPECT_EQ(log.find("k-1"), std::string::npos) << "the key is never logged";
    }
  }
}

}  // namespace
}  // namespace nbtest
