// A writer process killed with writes still in its open transaction leaves a
// file that opens again with every committed event and none of the others.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace tm_datastore {
namespace {

using namespace tm_datastore::testing;
using tm_models::Json;

// Runs in the forked child: commits 10 events, leaves 5 more and a heartbeat
// uncommitted, reports on the pipe and waits to be killed.
[[noreturn]] void child_writer(const std::string& path, int ready_fd) {
  auto ds = Datastore::open(path);
  bool fine = ds.create_bucket(bucket("crash")).has_value();
  std::vector<tm_models::Event> committed, pending;
  for (int i = 0; i < 10; ++i) committed.push_back(event("2024-01-01T10:00:00Z", 1, Json::object({{"c", i}})));
  for (int i = 0; i < 5; ++i) pending.push_back(event("2024-01-01T11:00:00Z", 1, Json::object({{"p", i}})));
  fine = fine && ds.insert_events("crash", committed).has_value() && ds.force_commit().has_value();
  fine = fine && ds.insert_events("crash", pending).has_value() &&
         ds.heartbeat("crash", event("2024-01-01T12:00:00Z", 0), 1).has_value();
  char c = fine ? 'y' : 'n';
  (void)!::write(ready_fd, &c, 1);
  for (;;) ::pause();
}

TEST(Crash, KilledWriterLeavesEveryCommittedEventAndNothingElse) {
  TempDir dir;
  std::string path = dir.file("sqlite.db");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child_writer(path, fds[1]);
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(c, 'y') << "the child's writes failed";

  auto ds = Datastore::open(path);
  auto b = ok(ds.get_bucket("crash"));
  EXPECT_EQ(tm_models::timestamp_text(*b.metadata.end), "2024-01-01T10:00:01Z");
  auto events = ok(ds.get_events("crash", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(events.size(), 10u);
  for (const auto& e : events) EXPECT_TRUE(e.data.contains("c")) << e.to_json();
  // The file is writable again: the dead writer's lock is gone.
  ok(ds.insert_events("crash", {event("2024-01-02T00:00:00Z", 1)}));
  ok(ds.force_commit());
  close_and_wait(ds);
  EXPECT_EQ(count_rows(path, "SELECT count(*) FROM events"), 11);
}

}  // namespace
}  // namespace tm_datastore
