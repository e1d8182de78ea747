/*
 * Each case starts a fresh process, waits for its end and compares status and both outputs with
 * the golden files. Mismatches are recorded without stopping, so later cases still run.
 */
#include "tm_testsupport/program_output.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

std::string golden_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A missing file is reported and then read as empty text.
  EXPECT_TRUE(f.is_open()) << "no golden file " << p;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

void expect_program_outputs(const std::string& binary, const std::filesystem::path& golden_dir,
                            const std::vector<ProgramCase>& cases) {
  for (const ProgramCase& c : cases) {
    Options o;
    o.binary = binary;
    o.args = c.args;
    o.pass_port = false;
    o.wait_ready = false;
    ServerProcess p(o);
    const std::filesystem::path golden = golden_dir / c.golden;
    // Waiting comes first so that the output is complete. A time-out gives nullopt, which equals
    // no exit code.
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), c.exit_code) << c.golden;
    EXPECT_EQ(p.out(), golden_text(golden.string() + ".out")) << c.golden;
    EXPECT_EQ(p.err(), golden_text(golden.string() + ".err")) << c.golden;
  }
}

}  // namespace bbtest
