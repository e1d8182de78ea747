// Whether another program keeps a database's write lock, checked before a
// writer starts: the writer would otherwise wait for it without end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {

// Opens `path` (creating it when missing), waits up to `wait` for its write
// lock, takes it in an empty IMMEDIATE transaction and lets it go again.
// The busy error (SQLITE_BUSY or SQLITE_LOCKED, "database is locked") when
// another connection kept the lock the whole time; nullopt otherwise, also
// for other failures, which the writer's own open reports. Call before this
// process opens other connections to the file: the probe's close drops the
// process's POSIX locks on it. Thread-safe.
std::optional<SqliteError> wait_for_write_access(const std::string& path, std::chrono::milliseconds wait);

}  // namespace tm_datastore
