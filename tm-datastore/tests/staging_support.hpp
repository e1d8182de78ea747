// Staging files in the datastore tests: a fresh one, and its whole contents
// read back after an export or a listing wrote it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tm_platform/staging_file.hpp"

namespace tm_datastore::testing {

inline tm_platform::StagingFile staging() {
  auto f = tm_platform::StagingFile::create();
  if (!f) throw std::runtime_error("no staging file: " + f.error().message());
  return std::move(*f);
}

// The whole file from the start; also checks the file was handed back
// positioned after the last byte.
inline std::string contents(tm_platform::StagingFile& f) {
  off_t end = ::lseek(f.fd(), 0, SEEK_CUR);
  EXPECT_EQ(end, ::lseek(f.fd(), 0, SEEK_END)) << "file not positioned after what was written";
  EXPECT_FALSE(f.rewind());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tm_datastore::testing
