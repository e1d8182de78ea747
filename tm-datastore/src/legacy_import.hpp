// Import of the older server's database ("peewee-sqlite.v2.db") into a
// datastore: its buckets and events are created, or merged without duplicates
// into buckets that already exist. Runs on the worker's thread inside the
// transaction the worker holds; the older file is opened read-only on a
// connection of its own and never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "instance.hpp"
#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {

struct LegacyImportError {
  enum class Kind { SQLPrepareError, SQLMapError, Import };
  Kind kind = Kind::Import;
  std::string text;

  // The variant with its quoted text: Import("Unable to read user data dir").
  std::string diagnostic() const;
};

// <local application data>/timora/timora/tm-server/peewee-sqlite.v2.db, or
// nullopt when that folder is unknown.
std::optional<std::filesystem::path> default_legacy_db_path();

// true: the file at `path` (nullopt: the default location) was read to the
// end and every bucket created or merged; false: nothing is there. Events
// whose duration, data or timestamp cannot be mapped are skipped with a
// warning. Errors end the import at once; the caller rolls back what it wrote.
std::expected<bool, LegacyImportError> import_legacy_database(DatastoreInstance& inst, Connection& conn,
                                                              const std::optional<std::string>& path);

}  // namespace tm_datastore
