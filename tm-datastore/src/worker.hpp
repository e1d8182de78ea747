// What the datastore worker offers on its own: the read-only
// URI, the integrity check and its log line. The worker itself is started
// by the Datastore constructors (datastore.hpp). Per request it serves one
// command; the writer keeps one IMMEDIATE transaction open across requests
// and commits after a request when more than 15 s passed since it began,
// 100 events wait, the request needs its change on disk (bucket
// creation/deletion, forced commit, "general.stopwatch" writes) or on close;
// without further requests it wakes itself once those 15 s have passed.
// While the database's file system has less free room than a reserve (64 MiB,
// or eight times the open batch), and after a failed commit until a commit
// succeeds with that room back, every write is committed before it is
// answered (failures answered with the storage error). A
// file database whose path no longer names the opened file (removed or
// replaced) is noticed at the next commit: logged once, and every later
// write is refused until restart.
// A reader wraps every request in its own read transaction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {

// "file:...?mode=ro&immutable=1" for a path: '%', '?', '#' escaped; a drive
// letter path gives "file:///C:/...", a "//host" path "file:////host/...".
std::string readonly_uri_text(std::string_view path);
// Opens that URI read-only.
SqlResult<std::unique_ptr<Connection>> readonly_uri(std::string_view path);

class QuickCheckStop;

// Runs "PRAGMA quick_check(20)" on a fresh read-only connection: empty when
// the file is sound, else the problem lines (a corrupt or non-database file
// gives SQLite's message as the single line). Other failures are errors;
// one stopped through `stop` fails with SQLITE_INTERRUPT.
SqlResult<std::vector<std::string>> quick_check(const std::string& path, QuickCheckStop* stop = nullptr);
// The thread body: runs quick_check and logs its one line (info "Database
// integrity check stopped before it finished" when `stop` ended it).
void quick_check_thread(std::string path, QuickCheckStop* stop = nullptr);

// Lets another thread end a running quick_check: interrupts its statement
// (sqlite3_interrupt) and ends its wait for another connection's lock.
// Thread-safe.
class QuickCheckStop {
 public:
  void request();
  bool requested() const;

 private:
  friend SqlResult<std::vector<std::string>> quick_check(const std::string&, QuickCheckStop*);
  // The check's connection while it is open (null before and after), under mu_.
  bool attach(sqlite3* db);
  void detach();
  // SQLite's busy handler: waits up to 5 s in all for the lock, less once stopped.
  static int wait_for_lock(void* self, int attempts);

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool requested_ = false;
  sqlite3* db_ = nullptr;
};

// The integrity check of one file on a thread of its own (named
// "tm-datastore-quick-check", "tm-ds-check" for the OS). stop() and the
// destructor stop a check still running and join the thread, so nothing of
// it outlives its owner. The constructor throws std::system_error when no
// thread can be started. Not thread-safe: one owner.
class QuickCheckThread {
 public:
  explicit QuickCheckThread(std::string path);
  ~QuickCheckThread() { stop(); }
  QuickCheckThread(const QuickCheckThread&) = delete;
  QuickCheckThread& operator=(const QuickCheckThread&) = delete;
  void stop();

 private:
  QuickCheckStop stop_;
  std::thread thread_;
};

// "1.5s", "2.25ms", "17µs", "0ns": the largest unit in which the value is at
// least 1, without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace tm_datastore
