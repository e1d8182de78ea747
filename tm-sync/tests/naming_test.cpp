// Bucket-name texts: the synced marker and the sanitised origin.
#include <gtest/gtest.h>

#include "naming.hpp"

namespace tm_sync {
namespace {

TEST(SanitizeOrigin, FollowsTheTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My PC", "my_pc"},
      {"B\u00fcro-Laptop.local", "b_ro-laptop_local"},
      {"  ", "unknown"},
      {"", "unknown"},
      {"!!!", "unknown"},
      {"UNKNOWN", "unknown"},
      {"Laptop (2)", "laptop_2"},
      {"__x__", "x"},
      {"\u00c4\u00d6\u00dc", "unknown"},
      {"a_!b", "a__b"},          // a copied '_' starts no run
      {"a!?b", "a_b"},           // a run of others is one '_'
      {"\u00a0host\u2003\t", "host"},  // Unicode white space trimmed
      {"\u212aelvin", "kelvin"},       // KELVIN SIGN lower-cases to ASCII k
      {"\u0130x", "i_x"},              // full lower-casing: I WITH DOT ABOVE -> i + U+0307
      {"work-PC_01", "work-pc_01"},
      {"bad\xff" "byte", "bad_byte"},  // invalid UTF-8 counts as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_origin(c.in), c.out) << c.in;
}

TEST(SyncedBucket, MarkerIsExactAndCaseSensitive) {
  EXPECT_TRUE(is_synced_bucket("w-synced-from-x"));
  EXPECT_TRUE(is_synced_bucket("-synced-from-"));
  EXPECT_FALSE(is_synced_bucket("w-SYNCED-FROM-x"));
  EXPECT_FALSE(is_synced_bucket("w-synced-fromx"));
  EXPECT_EQ(bucket_base("a-synced-from-b-synced-from-c"), "a");
  EXPECT_EQ(bucket_base("plain"), "plain");
}

}  // namespace
}  // namespace tm_sync
