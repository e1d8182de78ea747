// The settings call against a real tm-server.
#include <gtest/gtest.h>

#include "tm_client/blocking.hpp"
#include "tm_models/json.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"

namespace tm_client {
namespace {

using tm_testsupport::EnvVar;
using tm_testsupport::TempDir;

// The settings tests run clients too, so they need a private XDG_DATA_HOME for the lock files.
// home_ must come before xdg_, which takes its path.
class SettingsCall : public ::testing::Test {
 protected:
  TempDir home_{"tm-client-settings"};
  EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
};

// Stores a setting with a raw request, past the client, so that get_setting is checked against
// independent input. key_segment goes into the path as given and must already be percent-encoded.
// The ASSERTs return from this helper alone; the calling test carries on.
void put(const bbtest::ServerProcess& s, const std::string& key_segment, const std::string& json,
         std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  auto r = s.request("POST", "/api/0/settings/" + key_segment, json, headers);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->status == 200 || r->status == 201) << r->status << r->body;
}

TEST_F(SettingsCall, ValuesNullAndEncodedKeys) {
  bbtest::ServerProcess server;
  ASSERT_TRUE(server.ready()) << server.err();
  auto c = blocking::TmClient::create_loopback(server.port(), "tm-notify-test");
  ASSERT_TRUE(c) << c.error().to_string();

  // Sent with "enabled" first and read back with "alerts" first: the text form puts keys in sorted
  // order, so the comparison must too.
  put(server, "tm-notify", R"({"enabled": true, "alerts": [1.5, "x"]})");
  auto v = c->get_setting("tm-notify");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(tm_models::to_json_text(*v), R"({"alerts":[1.5,"x"],"enabled":true})");

  // A key that was never stored is a success holding null, which callers must tell apart from an
  // error.
  auto missing = c->get_setting("classes");
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_TRUE(missing->is_null());

  // A key with a space and a slash travels as one segment, not as two.
  put(server, "a%20b%2Fc", R"("spaced")");
  // The caller passes the plain key; the client encodes it to the same a%20b%2Fc that put() used.
  auto spaced = c->get_setting("a b/c");
  ASSERT_TRUE(spaced) << spaced.error().to_string();
  EXPECT_EQ(tm_models::to_json_text(*spaced), R"("spaced")");

  // An over-long key: the server's 400 is an error, never a value.
  auto too_long = c->get_setting(std::string(200, 'k'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().status(), 400);
}

TEST_F(SettingsCall, AnErrorStatusIsNoValue) {
  TempDir cfg;
  cfg.write("config.toml", "[auth]\napi_key = \"k\"\n");
  bbtest::Options o;
  o.args = {"--config", cfg.path() + "/config.toml"};
  bbtest::ServerProcess server(o);
  ASSERT_TRUE(server.ready()) << server.err();
  // The value does exist, stored with the key, so the refusal below comes from the missing key and
  // not from a missing setting.
  put(server, "tm-notify", R"({"enabled": true})", {"Authorization: Bearer k"});
  auto c = blocking::TmClient::create_loopback(server.port(), "tm-notify-test");
  ASSERT_TRUE(c);
  auto v = c->get_setting("tm-notify");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().status(), 401);
  EXPECT_NE(v.error().to_string().find("HTTP status client error (401 Unauthorized) for url (http://127.0.0.1:"),
            std::string::npos)
      << v.error().to_string();

  // Started just to obtain a port, then stopped, so that nothing answers there and the read fails
  // as a connect error rather than as null.
  bbtest::ServerProcess gone;
  std::uint16_t port = gone.port();
  gone.stop();
  auto down = blocking::TmClient::create_loopback(port, "tm-notify-test2");
  ASSERT_TRUE(down);
  auto failed = down->get_setting("classes");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_connect()) << failed.error().to_string();
}

}  // namespace
}  // namespace tm_client
