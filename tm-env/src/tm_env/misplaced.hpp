// Misplaced history: one release wrote the module folders under the roaming
// folder ($XDG_CONFIG_HOME, ~/.config) instead of the local one. These
// functions compare a module folder (the target) with its roaming twin (the
// misplaced folder) and migrate the twin or record it for a later merge.
// Log target tm_env::dirs. They keep no globals; callers serialise them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tm_env/migration.hpp"

namespace tm_env {

// (newest event start, event count), compared in that order; an absent start
// is below every present one.
struct HistoryRank {
  std::optional<std::int64_t> newest_start;
  std::uint64_t count = 0;
  friend bool operator==(const HistoryRank&, const HistoryRank&) = default;
  friend auto operator<=>(const HistoryRank&, const HistoryRank&) = default;
};

// "(Some(1700000000000000000), 12)" or "(None, 0)".
std::string rank_text(const HistoryRank& rank);

// The history of folder/db_name as tm_datastore::inspect_history reads it
// (read-only, hardened, quick-checked). Errors are texts. Thread-safe.
std::expected<HistoryRank, std::string> inspect_history_db(const std::filesystem::path& folder,
                                                           std::string_view db_name);

enum class ModuleDirChoice { Target, Misplaced };

// "Target" or "Misplaced".
std::string_view choice_text(ModuleDirChoice choice);

// Which folder holds the better history; writes nothing, never fails
// (unreadable history keeps the target, with a warning). `db_name` is the
// database file compared when both folders may hold one.
ModuleDirChoice choose_module_dir(const std::filesystem::path& target, const std::filesystem::path& misplaced,
                                  std::string_view db_name);

struct ResolvedDir {
  std::filesystem::path folder;
  bool migrated_with_database = false;
};

// Decides, migrates under the migration lock, or keeps the target and
// records both folders in <name>.recovery-pending-local-wins (only when no
// such record exists). Never fails: every problem is logged and answered by
// a folder to use.
ResolvedDir resolve_misplaced_dir(const std::filesystem::path& target, const std::filesystem::path& misplaced,
                                  const CopyFile& copy_file, std::string_view db_name);

// Where the unused-twin warning sends the user.
inline constexpr std::string_view kFoldersHelp = "the README's notes on data folders";

}  // namespace tm_env
