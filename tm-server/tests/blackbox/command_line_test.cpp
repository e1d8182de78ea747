// The program's answers to its command line (help, version, usage errors),
// byte for byte and with their exit status: the texts users and scripts see.
#include <gtest/gtest.h>

#include "tm_testsupport/program_output.hpp"
#include "tm_testsupport/server_process.hpp"

namespace {

TEST(ServerCommandLine, HelpVersionAndUsageErrorsAsBefore) {
  const std::vector<bbtest::ProgramCase> cases = {
      {"help", {"--help"}, 0},
      {"help_short", {"-h"}, 0},
      {"version", {"--version"}, 0},
      {"version_short", {"-V"}, 0},
      {"unknown_option", {"--nope"}, 2},
      {"missing_value", {"--port"}, 2},
      {"extra_argument", {"extra"}, 2},
      {"unknown_short", {"-p", "1"}, 2},
      {"extra_arguments", {"a", "b"}, 2},
  };
  bbtest::expect_program_outputs(bbtest::server_binary(), std::string(TM_SERVER_GOLDEN_DIR) + "/command_line", cases);
}

}  // namespace
