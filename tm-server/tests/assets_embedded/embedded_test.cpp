/*
 * Checks the files built into the binary against a known bundle of four: their order, bytes,
 * digests and times, and their use when no folder supplies the file. It holds only in a build that
 * embeds that bundle.
 */
#include <gtest/gtest.h>

#include "tm_server/endpoints/assets.hpp"

namespace tm_server::endpoints {
namespace {

TEST(EmbeddedAssets, FixtureBundleIsEmbeddedSortedWithDigests) {
  auto table = builtin_assets();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].path, "css/app.css");
  EXPECT_EQ(table[1].path, "index.html");
  EXPECT_EQ(table[2].path, "js/app.js");
  EXPECT_EQ(table[3].path, "manifest.json");
  EXPECT_EQ(table[0].data, "body{color:red}\n");
  // Fatal on failure, because the next lines read through this pointer.
  ASSERT_NE(table[0].sha256, nullptr);
  // The digest of "body{color:red}\n" begins 74 d9 4a ed.
  EXPECT_EQ(table[0].sha256[0], 0x74);
  EXPECT_EQ(table[0].sha256[1], 0xd9);
  EXPECT_EQ(table[0].sha256[2], 0x4a);
  EXPECT_EQ(table[0].sha256[3], 0xed);
  EXPECT_TRUE(table[0].last_modified.has_value());
  EXPECT_FALSE(table[0].created.has_value());
  EXPECT_TRUE(index_exists(std::nullopt));
  EXPECT_EQ(get_file(std::nullopt, "js\\app.js"), "console.log(1)\n");
  // A folder that does not exist is no error: the built-in copy is served.
  EXPECT_EQ(get_file(std::string("/nonexistent-folder"), "manifest.json"), "{\"name\":\"fixture\"}\n");
}

}  // namespace
}  // namespace tm_server::endpoints
