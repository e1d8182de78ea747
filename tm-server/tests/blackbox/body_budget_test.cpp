// Large request bodies sent at once share the server's body budget: those
// beyond it wait before they are read and then succeed, and the server's
// peak memory stays within the budget plus one body, whether the requests
// run at once (heartbeats) or queue for the heavy pool (imports).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A field of /proc/<pid>/status in kB ("VmRSS:", "VmHWM:").
long status_kb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == field) {
      long kb = 0;
      f >> kb;
      return kb;
    }
    f.ignore(1 << 16, '\n');
  }
  return -1;
}

TEST(BodyBudget, BodiesBeyondTheBudgetWaitThenSucceedAndThePeakStaysWithinTheBudgetAndOneBody) {
  constexpr long kBudgetMib = 16;
  constexpr std::size_t kBodyMib = 24;  // larger than the budget: each is read alone
  constexpr int kAtOnce = 6;
  struct Case {
    const char* name;
    std::string target;
    std::string document;  // padded with white space to the body's size
  };
  const Case cases[] = {
      {"heartbeats", "/api/0/buckets/b/heartbeat?pulsetime=0",
       R"({"timestamp":"2024-01-01T00:00:00Z","duration":0,"data":{"k":"v"}})"},
      {"imports (heavy, queued)", "/api/0/import", R"({"buckets":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cfg;
    cfg.write("config.toml", "body_budget_mib = " + std::to_string(kBudgetMib) + "\n");
    Options o;
    o.args = {"--config", cfg.path() + "/config.toml"};
    o.env["TM_HTTP_WORKERS"] = "4";
    // Freed memory goes back at once, so that the resident set shows what
    // is held rather than what the address sanitizer keeps aside.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ServerProcess s(o);
    ASSERT_TRUE(s.ready()) << s.err();
    ASSERT_EQ(s.request("POST", "/api/0/buckets/b", R"({"id":"b","type":"t","client":"c","hostname":"h"})", kJson)->status,
              200);
    const long start_kb = status_kb(s.pid(), "VmRSS:");
    ASSERT_GT(start_kb, 0);

    std::string body = c.document;
    body.insert(1, kBodyMib * 1024 * 1024 - body.size(), ' ');
    std::vector<int> statuses(kAtOnce, 0);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kAtOnce; ++i)
        clients.emplace_back([&, i] {
          auto r = s.request("POST", c.target, body, kJson);
          statuses[static_cast<std::size_t>(i)] = r ? r->status : 0;
        });
    }
    for (int i = 0; i < kAtOnce; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 200) << "request " << i;

    const long peak_kb = status_kb(s.pid(), "VmHWM:");
    // Besides the budget and one body: what reading and answering the
    // requests allocates (and the sanitizer's shadow of it).
    constexpr long kSlackKb = 16 * 1024;
    const long bound_kb = (kBudgetMib + static_cast<long>(kBodyMib)) * 1024 + kSlackKb;
    EXPECT_LE(peak_kb - start_kb, bound_kb)
        << "peak " << peak_kb / 1024 << " MiB from " << start_kb / 1024 << " MiB with " << kAtOnce << " bodies of "
        << kBodyMib << " MiB sent at once";
  }
}

}  // namespace
}  // namespace bbtest
