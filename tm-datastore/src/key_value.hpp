// The key-value table: text keys to text values, each row stamped with the
// second it was last written. Runs on the connection's owner thread, inside
// whatever transaction it keeps open.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tm_datastore/error.hpp"
#include "tm_datastore/sqlite.hpp"

namespace tm_datastore {

// The value; NoSuchKey(key) when no row has the key; InternalError
// "Get value query failed for key {}" for a NULL or non-text value.
Result<std::string> get_value(Connection& conn, std::string_view key);

// Keys matching the LIKE pattern (bound, never spliced) that begin with
// "settings." exactly; other keys are left out even when they match.
Result<std::map<std::string, std::string>> get_key_values(Connection& conn, std::string_view pattern);

// Writes or replaces the row, last_modified = now in whole seconds.
Result<void> insert_value(Connection& conn, std::string_view key, std::string_view value);
// The same with an explicit last_modified (whole seconds since the epoch).
Result<void> insert_value_at(Connection& conn, std::string_view key, std::string_view value, std::int64_t seconds);

// Deletes the row if there is one; a missing key is no error.
Result<void> delete_key_value(Connection& conn, std::string_view key);

}  // namespace tm_datastore
