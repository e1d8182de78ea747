// Memory comes back after heavy requests: a server that ran queries which
// built large values is, once idle, within 64 MB of where it started, whether
// the queries succeeded or failed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

using namespace std::chrono_literals;
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// The resident set of a process in kB (VmRSS of /proc/<pid>/status).
long resident_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      f >> kb;
      return kb;
    }
    f.ignore(1 << 16, '\n');
  }
  return -1;
}

// Eight lists of eight, `levels` times over (8^(levels+1) numbers, some
// hundred MB for 6), then `last` as the program's end.
std::string heavy_query(int levels, const std::string& last) {
  std::string lines = R"("a = [1,2,3,4,5,6,7,8];")";
  for (int i = 0; i < levels; ++i) lines += R"(,"a = [a,a,a,a,a,a,a,a];")";
  return R"({"timeperiods":["2024-01-01T00:00:00Z/2024-01-02T00:00:00Z"],"query":[)" + lines + ",\"" + last + "\"]}";
}

TEST(HeavyMemory, QueriesThatBuildLargeValuesGiveTheirMemoryBackWhetherTheySucceedOrFail) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  const long start = resident_kb(s.pid());
  ASSERT_GT(start, 0);
  struct Case {
    const char* name;
    std::string last;
    int status;
  };
  // (A value over the size bound is refused the same way, after building
  // more than a sanitizer build does in a test's time: see bench/.)
  const Case cases[] = {{"succeeded", "RETURN = 1;", 200}, {"failed", "RETURN = no_such_name;", 400}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = s.request("POST", "/api/0/query/", heavy_query(6, c.last), kJson);
      ASSERT_TRUE(r) << "no reply";
      ASSERT_EQ(r->status, c.status) << r->body.substr(0, 300);
    }
  }
  // The memory is handed back once the reply is out, so wait for that
  // (bounded), not for a fixed time.
  constexpr long kSlackKb = 64 * 1024;
  long idle = resident_kb(s.pid());
  for (int i = 0; i < 300 && idle > start + kSlackKb; ++i) {
    std::this_thread::sleep_for(100ms);
    idle = resident_kb(s.pid());
  }
  EXPECT_LE(idle, start + kSlackKb) << "resident " << idle / 1024 << " MB idle after the queries, "
                                    << start / 1024 << " MB at the start";
}

}  // namespace
}  // namespace bbtest
