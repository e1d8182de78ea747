// The program's answers to its command line (help, version, usage errors),
// byte for byte and with their exit status: the texts users and scripts see.
#include <gtest/gtest.h>

#include "tm_testsupport/program_output.hpp"

namespace {

TEST(SyncCommandLine, HelpVersionAndUsageErrorsAsBefore) {
  const std::vector<bbtest::ProgramCase> cases = {
      {"help", {"--help"}, 0},
      {"help_short", {"-h"}, 0},
      {"version", {"--version"}, 0},
      {"sync_help", {"sync", "--help"}, 0},
      {"sync_help_short", {"sync", "-h"}, 0},
      {"help_command", {"help"}, 0},
      {"help_sync", {"help", "sync"}, 0},
      {"help_unknown", {"help", "nosuch"}, 2},
      {"unknown_option", {"--nope"}, 2},
      {"bad_port", {"--port", "abc"}, 2},
      {"unknown_subcommand", {"nosuch"}, 2},
      {"bad_mode", {"sync", "--mode", "x"}, 2},
      {"missing_value", {"--host"}, 2},
      {"two_subcommands", {"list", "status"}, 2},
      {"unknown_short", {"-p", "1"}, 2},
  };
  bbtest::expect_program_outputs(TM_SYNC_BINARY, std::string(TM_SYNC_GOLDEN_DIR) + "/command_line", cases);
}

}  // namespace
