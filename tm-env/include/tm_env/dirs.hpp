// The per-user folders of a profile: L / root / "tm-server-next" holds the
// server's configuration and data, L / root / "Logs" / module its log files
// (L: the local application-data folder; root: profile_root_name).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tm_env {

// The server's module folder name.
inline constexpr std::string_view kServerModule = "tm-server-next";

// "timora" for "default" and "" (and for "testing" under the older testing
// layout), else "timora-<profile>". Reads the disk for "testing" only.
std::string profile_root_name(std::string_view profile);

// base / root / module, decided once per process for that target path and
// remembered: when a roaming twin holds the better history it is migrated
// into place (or used for this run when that fails); the folder exists on
// return. Stops the process with
// "Unable to create dir: <error>" when it cannot be created. Thread-safe.
std::filesystem::path resolve_module_dir(std::filesystem::path base, std::string_view root,
                                         std::string_view module);

// Where `module`'s folder of `profile` belongs: L / profile_root_name / module.
// Only computes the path: nothing is created, migrated or remembered (a
// process that migrated may use another folder for this run; see
// migrate_or_create_data_dir). nullopt when the local application-data
// folder is unknown. Thread-safe.
std::optional<std::filesystem::path> module_dir_path(std::string_view profile, std::string_view module);

// The server's data folder of `profile` (which is also its configuration
// folder): resolve_module_dir over module_dir_path(profile, kServerModule),
// so it may migrate a misplaced twin and creates the folder. nullopt when the
// local application-data folder is unknown. Same stops as resolve_module_dir.
std::optional<std::filesystem::path> migrate_or_create_data_dir(std::string_view profile);

// The configuration folder of `profile`: migrate_or_create_data_dir(profile).
std::optional<std::filesystem::path> migrate_or_create_config_dir(std::string_view profile);

// L / root of `profile` / "Logs" / module, created (mode 0700) on every call;
// nullopt when the local application-data folder is unknown. Stops the
// process with "Unable to create log dir: <error>". Thread-safe.
std::optional<std::filesystem::path> create_log_dir(std::string_view profile, std::string_view module);

// The database file of `profile`: its data folder's "sqlite.db"
// ("sqlite-testing.db" under the older testing layout). First, under the
// migration lock, merges every history that a recovery record beside the
// data folder names (restoring the database from a source when it is
// missing); for "default" a migration's record also sets the legacy-import
// mark. Without records it only lists the parent folder. Fails only when the
// data folder is unknown; a recovery that cannot complete stops the process
// with "History recovery failed; originals are preserved: {}". Start-up thread.
std::expected<std::filesystem::path, std::string> merge_histories_into_db_path(std::string_view profile);

// The database file of `profile`, as merge_histories_into_db_path returns
// it, without merging anything (the data folder is resolved, and created,
// as by migrate_or_create_data_dir). nullopt when the data folder is unknown.
std::optional<std::filesystem::path> db_file_path(std::string_view profile);

// Whether the default profile's database must run the older server's import:
// this process migrated that folder with a database, or the database (opened
// read-only, never created) holds key_value 'windows_python_recovery' =
// 'pending'. Every failure answers false. Start-up thread.
bool legacy_recovery_pending();

// True once this process migrated the default profile's module folder
// together with a database (read by the legacy-import decision).
bool migrated_with_database();

}  // namespace tm_env
