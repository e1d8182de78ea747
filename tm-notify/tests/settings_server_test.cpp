// The settings the queries share, read from a real tm-server.
#include <gtest/gtest.h>

#include "tm_client/blocking.hpp"
#include "tm_notify/settings.hpp"
#include "tm_notify/server_link.hpp"
#include "tm_platform/log.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"

namespace tm_notify {
namespace {

using tm_models::Instant;
using tm_models::Span;

// Fixture that starts a real server and a loopback client for each test. put() writes a setting by
// plain HTTP, and ask() reads it back through the client in the form the functions under test
// take.
class SettingsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.err();
    auto c = tm_client::blocking::TmClient::create_loopback(server_.port(), "tm-notify-settings-test");
    ASSERT_TRUE(c) << c.error().to_string();
    client_.emplace(std::move(*c));
  }
  // ASSERT_TRUE only returns from this helper: a refused write marks the test as failed, but the
  // calling test runs on.
  void put(const std::string& key, const std::string& json) {
    auto r = server_.request("POST", "/api/0/settings/" + key, json, {"Content-Type: application/json"});
    ASSERT_TRUE(r && (r->status == 200 || r->status == 201));
  }
  // The client's error is flattened to text because the failure side of a SettingAnswer holds a
  // string, which pattern_from_answer puts into its warning.
  SettingAnswer ask(std::string_view key) {
    auto v = client_->get_setting(key);
    if (!v) return std::unexpected(v.error().to_string());
    return std::move(*v);
  }
  // Declaration order matters: the directory exists before the variable names it, and both are in
  // place before the server is constructed. Destruction runs in reverse, so the server goes before
  // its directory.
  tm_testsupport::TempDir home_{"tm-notify-settings"};
  tm_testsupport::EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
  bbtest::ServerProcess server_;
  std::optional<tm_client::blocking::TmClient> client_;
};

TEST_F(SettingsServer, ClassesCachedFor300Seconds) {
  put("classes", R"([{"name": ["Work"], "rule": {"type": "regex", "regex": "code"}}])");
  Instant start = Instant::from_unix_seconds_unchecked(1'800'000'000);
  Instant now = start;
  ClassesCache cache([&] { return now; });
  auto fetch = [&] { return ask("classes"); };

  auto first = cache.get(fetch);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rule, (CategorySpec{"regex", "code", false}));

  put("classes", R"([{"name": ["Work"], "rule": {"type": "none"}}, {"name": ["Media"], "rule": {"type": "none"}}])");
  // The server already holds two classes here, so a size of 1 shows that the answer came from the
  // cache.
  now = start.saturating_add(Span::from_nanos(299'900'000'000));
  EXPECT_EQ(cache.get(fetch).size(), 1u) << "299.9 s after the store: cached";
  now = start.saturating_add(Span::seconds(300));
  EXPECT_EQ(cache.get(fetch).size(), 2u) << "300 s after the store: fetched";
}

TEST_F(SettingsServer, NoClassesAndThePattern) {
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  ClassesCache cache;
  EXPECT_TRUE(cache.get([&] { return ask("classes"); }).empty());
  EXPECT_TRUE(cap.sink().lines().empty()) << "a missing setting is no failure";

  EXPECT_EQ(pattern_from_answer(ask("always_active_pattern")), std::nullopt);
  // Inside the raw string \n stays a JSON escape; parsing turns it into a line feed, which is
  // trimmed along with the spaces.
  put("always_active_pattern", R"("  zoom|meet \n")");
  EXPECT_EQ(pattern_from_answer(ask("always_active_pattern")), "zoom|meet");
  put("always_active_pattern", "12");
  EXPECT_EQ(pattern_from_answer(ask("always_active_pattern")), std::nullopt);
  EXPECT_TRUE(cap.sink().lines().empty());

  // With the server gone the request itself fails, and that is logged, unlike the missing setting
  // and the number above.
  server_.stop();
  EXPECT_EQ(pattern_from_answer(ask("always_active_pattern")), std::nullopt);
  EXPECT_EQ(cap.sink().count("Failed to fetch always_active_pattern: error sending request for url"), 1u);
}

TEST_F(SettingsServer, TheLinkFetchesThroughItsClient) {
  put("classes", R"([{"name": ["Work"], "rule": {"type": "none"}}])");
  put("always_active_pattern", R"(" meet ")");
  tm_platform::log::ScopedCapture cap(tm_platform::log::Level::Trace, "tm_notify");
  // A link without a client: both fetches fail softly.
  ServerLink none{std::nullopt, std::nullopt};
  EXPECT_TRUE(none.get_classes().empty());
  EXPECT_FALSE(none.fetch_always_active_pattern());
  EXPECT_EQ(cap.sink().count("Failed to get classes from server"), 1u);
  EXPECT_EQ(cap.sink().count("Failed to fetch always_active_pattern: Client not initialized"), 1u);
  EXPECT_EQ(none.client().error().message, "Client not initialized");
  EXPECT_EQ(none.hostname().error().message, "Hostname not initialized");

  // The link takes the fixture's client by move, so ask() must not be called from here on; put()
  // still works because it goes through server_.
  ServerLink link{std::move(*client_), "box"};
  EXPECT_EQ(link.hostname().value(), "box");
  ASSERT_EQ(link.get_classes().size(), 1u);
  EXPECT_EQ(link.fetch_always_active_pattern(), "meet");
  // The list stays cached; the pattern is asked for every time.
  put("classes", R"([])");
  put("always_active_pattern", R"("zoom")");
  EXPECT_EQ(link.get_classes().size(), 1u);
  EXPECT_EQ(link.fetch_always_active_pattern(), "zoom");
}

}  // namespace
}  // namespace tm_notify
