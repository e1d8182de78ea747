// The real tm-server over configuration files a user got wrong: a misspelt
// key is named at start with the nearest known one, and a value that does
// not fit stops start-up with one plain line naming the file.
#include <gtest/gtest.h>

#include <algorithm>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

TEST(ConfigFile, AMisspeltKeyIsNamedAndTheServerStillStarts) {
  TempDir cfg;
  cfg.write("config.toml", "[auth]\napikey = \"k-123\"\n");
  Options o;
  o.args = {"--config", cfg.path() + "/config.toml"};
  ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string warning = "[tm_server::config]: Unknown key `apikey` in table [auth] of " + cfg.path() +
                              "/config.toml, ignored (nearest known key: `api_key`)\n";
  const std::string out = s.out();
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find("k-123"), std::string::npos) << "the value is never shown";
  // The misspelt key left authentication off: the API answers without a key.
  EXPECT_EQ(s.request("GET", "/api/0/buckets/")->status, 200);
}

TEST(ConfigFile, AValueThatDoesNotFitStopsWithOneLineNamingTheFile) {
  TempDir cfg;
  cfg.write("config.toml", "port = \"abc\"\n");
  Options o;
  o.args = {"--config", cfg.path() + "/config.toml"};
  o.wait_ready = false;
  ServerProcess s(o);
  EXPECT_EQ(s.wait(), 101);
  EXPECT_EQ(s.err(), "Failed to parse config file: invalid type: string \"abc\", expected u16 for key `port` at line "
                     "1 column 8 (in " + cfg.path() + "/config.toml)\n");
  EXPECT_EQ(s.out().find("Failed to parse"), std::string::npos) << "printed once: " << s.out();
}

}  // namespace
}  // namespace bbtest
