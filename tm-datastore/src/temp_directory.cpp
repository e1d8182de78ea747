#include "tm_datastore/temp_directory.hpp"

#include <sqlite3.h>

namespace tm_datastore {

bool set_temp_directory(const std::string& folder) {
  // SQLite reads this name each time it makes a temporary file; it must be
  // memory from sqlite3_mprintf, as SQLite may free it itself.
  char* name = sqlite3_mprintf("%s", folder.c_str());
  if (!name) return false;
  char* old = sqlite3_temp_directory;
  sqlite3_temp_directory = name;
  sqlite3_free(old);
  return true;
}

}  // namespace tm_datastore
