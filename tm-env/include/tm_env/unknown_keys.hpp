// The start-up warning about a configuration key that no program reads:
// the key, its table, the file and the nearest known key, so a misspelt
// setting is not silently ignored. Each program lists its own known keys.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tm_env {

// A key a program reads: `table` is "" for the top level, else the table's
// dotted name ("auth", "daemon", "alerts").
struct KnownKey {
  std::string_view table;
  std::string_view key;
};

// The Levenshtein distance of the two byte strings. Pure.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known key of `table` nearest to `key` by edit distance (the first of
// equals in list order), or nullopt when the table has no known key. Pure.
std::optional<std::string_view> nearest_known_key(std::string_view key, std::string_view table,
                                                  std::span<const KnownKey> known);

// True when `known` lists `key` in `table`. Pure.
bool is_known_key(std::string_view key, std::string_view table, std::span<const KnownKey> known);

// "Unknown key `apikey` in table [auth] of /x/config.toml, ignored (nearest
// known key: `api_key`)"; "at the top level" for the top level; without the
// parenthesis when nothing is near. The key is shown with control
// characters escaped. Pure.
std::string unknown_key_text(std::string_view key, std::string_view table, std::string_view file,
                             std::span<const KnownKey> known);

}  // namespace tm_env
