#include <gtest/gtest.h>

#include "tm_client/blocking.hpp"
#include "tm_notify/run.hpp"
#include "tm_notify/state.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_notify {
namespace {

TEST(Run, PortAndCommand) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{}, 5600},
      {{"start"}, 5600},
      {{"--testing"}, 5666},
      {{"--testing", "checkin"}, 5666},
      {{"checkin", "--testing"}, 5666},
      {{"checkin-detailed", "--testing"}, 5666},
      {{"checkin"}, 5600},
      {{"--port", "5601", "--testing", "checkin", "--testing"}, 5601},
      {{"--port", "0"}, 0},
  };
  for (const auto& c : cases) {
    auto r = try_parse_cli(c.args);
    ASSERT_FALSE(r.exit_code) << r.err;
    EXPECT_EQ(server_port(r.cli), c.port) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_TRUE(std::holds_alternative<StartCommand>(effective_command(Cli{})));
}

TEST(Slots, OneTimeSlotsKeepTheFirstValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    tm_testsupport::TempDir home{"tm-notify-slots"};
    tm_testsupport::EnvVar data("XDG_DATA_HOME", home.path());
    bool ok = !client() && client().error().message == "Client not initialized";
    ok = ok && !hostname() && hostname().error().message == "Hostname not initialized";
    fill_hostname("first");
    fill_hostname("second");
    ok = ok && hostname().value() == "first";
    auto a = tm_client::blocking::TmClient::create_loopback(1, "slot-a");
    auto b = tm_client::blocking::TmClient::create_loopback(1, "slot-b");
    ok = ok && a && b;
    fill_client(std::move(*a));
    fill_client(std::move(*b));
    ok = ok && client() && (*client())->name() == "slot-a";
    // The discarded client let its lock go.
    ok = ok && tm_client::blocking::TmClient::create_loopback(1, "slot-b").has_value();
    ok = ok && !tm_client::blocking::TmClient::create_loopback(1, "slot-a").has_value();
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tm_notify
