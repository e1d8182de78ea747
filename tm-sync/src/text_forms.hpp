// How paths and texts that come from the sync folder appear in messages.
// Folder and file names there are written by other devices (and by the
// outside synchronisation tool), so control characters are always escaped
// before they reach a log line or the console. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tm_sync {

// The bytes as UTF-8 (invalid sequences as U+FFFD) with control characters
// escaped (\n, \r, \t, \u{1b}); everything else, backslashes included,
// unchanged.
std::string plain_text(std::string_view bytes);
// A path in the same plain form.
std::string plain_path(const std::filesystem::path& path);
// A path in double quotes with backslashes, double quotes and control
// characters escaped: "/s/a\"b".
std::string quoted_path(const std::filesystem::path& path);
// "[a, b, c]".
std::string bracket_list(const std::vector<std::string>& items);
// True when the file name's extension (the part after its last dot, when
// that dot is not the name's first character) is exactly "db": "sync.db"
// and "..db" are, ".db", "x.DB" and "db" are not.
bool has_db_extension(std::string_view file_name);

}  // namespace tm_sync
