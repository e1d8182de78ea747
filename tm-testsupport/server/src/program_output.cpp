#include "tm_testsupport/program_output.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

std::string golden_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  EXPECT_TRUE(f.is_open()) << "no golden file " << p;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

void expect_program_output(const std::string& binary, const std::vector<std::string>& args, int exit_code,
                           const std::filesystem::path& golden) {
  Options o;
  o.binary = binary;
  o.args = args;
  o.pass_port = false;
  o.wait_ready = false;
  ServerProcess p(o);
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), exit_code) << golden.filename();
  EXPECT_EQ(p.out(), golden_text(golden.string() + ".out")) << golden.filename();
  EXPECT_EQ(p.err(), golden_text(golden.string() + ".err")) << golden.filename();
}

}  // namespace bbtest
