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
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {

// "file:...?mode=ro&immutable=1" for a path: '%', '?', '#' escaped; a drive
// letter path gives "file:///C:/...", a "//host" path "file:////host/...".
std::string readonly_uri_text(std::string_view path);
// Opens that URI read-only.
SqlResult<std::unique_ptr<Connection>> readonly_uri(std::string_view path);

// Runs "PRAGMA quick_check(20)" on a fresh read-only connection: empty when
// the file is sound, else the problem lines (a corrupt or non-database file
// gives SQLite's message as the single line). Other failures are errors.
SqlResult<std::vector<std::string>> quick_check(const std::string& path);
// The thread body: runs quick_check and logs its one line.
void quick_check_thread(std::string path);

// "1.5s", "2.25ms", "17µs", "0ns": the largest unit in which the value is at
// least 1, without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace tm_datastore
