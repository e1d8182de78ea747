/*
 * Prints the closing texts and ends the process through std::exit, so static destructors still
 * run.
 */
#include "tm_platform/exit_printing.hpp"

#include <cstdio>
#include <cstdlib>

namespace tm_platform {

void exit_printing(const std::string& out, const std::string& err, int code) {
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace tm_platform
