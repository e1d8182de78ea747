// A program run to its end (as ServerProcess starts it, given no port) and
// its output compared with files, byte for byte: for the answers of a
// command line (help, version, usage errors) that must not drift.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bbtest {

// Runs `binary` with `args` in a temporary home and expects it to end (within
// a minute) with `exit_code`, its standard output to be the file
// `{golden}.out` and its standard error `{golden}.err`. Failures go to the
// running test. Not thread-safe.
void expect_program_output(const std::string& binary, const std::vector<std::string>& args, int exit_code,
                           const std::filesystem::path& golden);

}  // namespace bbtest
