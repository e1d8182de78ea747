// Where SQLite puts its temporary files (statement journals, sorts and
// temporary tables that outgrow memory) for every connection of the process.
#pragma once

#include <string>

namespace tm_datastore {

// Makes `folder` the place of SQLite's temporary files instead of TMPDIR,
// so that a large write depends on the room of the folder given (the
// database's own) only. Call once at start-up, before any other thread runs
// and before a connection that may create temporary files is opened; not
// thread-safe. False when SQLite cannot take the name (out of memory).
bool set_temp_directory(const std::string& folder);

}  // namespace tm_datastore
