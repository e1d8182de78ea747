/*
 * Checks http_reason_phrase against a table of codes: one without a registered phrase, 0 included,
 * gives an empty text.
 */
#include <gtest/gtest.h>

#include "tm_platform/http_reason.hpp"

namespace tm_platform {
namespace {

TEST(HttpReason, RegisteredAndUnregisteredCodes) {
  struct Case { int status; const char* phrase; };
  const Case cases[] = {
      {200, "OK"},          {203, "Non-Authoritative Information"}, {404, "Not Found"},
      {418, "I'm a teapot"}, {423, "Locked"},                        {511, "Network Authentication Required"},
      {0, ""},              {299, ""},                               {599, ""},
  };
  // Streaming the status names the failing row, as all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(http_reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace tm_platform
