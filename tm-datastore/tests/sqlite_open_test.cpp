// Opening a database file without following a final symbolic link.
#include <filesystem>

#include <gtest/gtest.h>

#include "tm_datastore/sqlite.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_datastore {
namespace {

namespace fs = std::filesystem;

TEST(SqliteOpen, NoFollowRefusesALinkButOpensTheFile) {
  tm_testsupport::TempDir dir("tm-sqlite-open");
  fs::path real = dir.file("real.db"), link = dir.file("link.db");
  {
    // The inner scope closes this connection before the link is made and the file is opened again.
    auto made = Connection::open(real.string(), kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->execute_batch("CREATE TABLE t(x)"));
  }
  fs::create_symlink(real, link);
  // Two controls: the flag on the real path opens, and so does the link without the flag. The
  // refusal below can therefore only come from the flag and the link together.
  EXPECT_TRUE(Connection::open(real.string(), kOpenReadWrite | kOpenNoFollow));
  EXPECT_TRUE(Connection::open(link.string(), kOpenReadWrite));
  auto refused = Connection::open(link.string(), kOpenReadWrite | kOpenNoFollow);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace tm_datastore
