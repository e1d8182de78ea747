// A program run to its end (as ServerProcess starts it, given no port) and
// its output compared with files, byte for byte: for the answers of a
// command line (help, version, usage errors) that must not drift.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bbtest {

// One run: the arguments, the exit status it must end with and the name of
// its golden files.
struct ProgramCase {
  std::string golden;
  std::vector<std::string> args;
  int exit_code = 0;
};

// Runs `binary` with each case's arguments in a temporary home and expects
// it to end (within a minute) with the case's status, its standard output to
// be the file `{golden_dir}/{golden}.out` and its standard error
// `{golden_dir}/{golden}.err`. Failures go to the running test. Not
// thread-safe.
void expect_program_outputs(const std::string& binary, const std::filesystem::path& golden_dir,
                            const std::vector<ProgramCase>& cases);

}  // namespace bbtest
