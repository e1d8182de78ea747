// The database format: schema version 6 and how older files are recognised.
#pragma once

#include <cstdint>

#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {

inline constexpr std::int32_t kSchemaVersion = 6;
// The oldest and newest versions a read-only opening can use.
inline constexpr std::int32_t kMinReadableVersion = 4;
inline constexpr std::int32_t kMaxReadableVersion = 6;

// Infers the version (0..6, 0 = no recognised schema) of a file whose
// user_version is 0 from its tables, columns and indexes. Only reads; never
// fails (a query error counts as an absent object).
std::int32_t detect_schema_version(Connection& conn);

// The header field user_version.
SqlResult<std::int32_t> read_user_version(Connection& conn);

}  // namespace tm_datastore
