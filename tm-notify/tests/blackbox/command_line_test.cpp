// The program's answers to its command line (help, version, usage errors),
// byte for byte and with their exit status: the texts users and scripts see.
#include <gtest/gtest.h>

#include "tm_testsupport/program_output.hpp"

namespace {

TEST(NotifyCommandLine, HelpVersionAndUsageErrorsAsBefore) {
  const std::vector<bbtest::ProgramCase> cases = {
      {"help", {"--help"}, 0},
      {"help_short", {"-h"}, 0},
      {"version", {"--version"}, 0},
      {"checkin_help", {"checkin", "--help"}, 0},
      {"checkin_help_short", {"checkin", "-h"}, 0},
      {"unknown_option", {"--nope"}, 2},
      {"bad_port", {"--port", "70000"}, 2},
      {"extra_argument", {"start", "extra"}, 2},
      {"missing_value", {"--config"}, 2},
      {"two_subcommands", {"start", "checkin"}, 2},
      {"unknown_short", {"-p", "1"}, 2},
  };
  bbtest::expect_program_outputs(TM_NOTIFY_BINARY, std::string(TM_NOTIFY_GOLDEN_DIR) + "/command_line", cases);
}

}  // namespace
