// The configuration reader's TOML 1.1 parser and the stock toml++ library
// in one program: each keeps its own rules, so neither replaced the other's
// inline definitions at link time.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <string>

#include "tm_env/config.hpp"

namespace tm_env {
namespace {

TEST(Toml11, LivesBesideTheStockLibrary) {
  const std::string texts[] = {
      "address = \"a\\eb\"",
      "auth = { api_key = \"k\", }",
      "custom_static = {\n  a = \"/a\"\n}",
  };
  for (const auto& text : texts) {
    // The stock library reads TOML 1.0 only.
    EXPECT_THROW((void)toml::parse(text), toml::parse_error) << text;
    auto c = parse_config_text(text);
    EXPECT_TRUE(c) << text << ": " << c.error();
  }
  // And the stock library still works for what both read.
  EXPECT_EQ(toml::parse("port = 7")["port"].value<int>(), 7);
  EXPECT_EQ(parse_config_text("port = 7")->port, 7);
}

}  // namespace
}  // namespace tm_env
