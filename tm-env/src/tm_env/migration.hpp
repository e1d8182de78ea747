// Moving a misplaced module folder into its place: the inter-process lock,
// stamped sibling names, the verified folder copy and the migration itself.
// Nothing here deletes history: only the staging copy, an empty target
// folder and temporary files are ever removed. Log target tm_env::dirs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "tm_platform/file_lock.hpp"

namespace tm_env {

// Copies one regular file into a new file; the bytes copied or the OS error.
using CopyFile =
    std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&, const std::filesystem::path&)>;

// The platform's copy (new file, flushed).
CopyFile platform_copy_file();

// Local time "%Y%m%d-%H%M%S", "-", a fresh random UUID v4. Thread-safe.
std::string migration_stamp();

// The sibling of `path` named <name><infix><token>, or with "-2", "-3", ...
// appended while that name is taken. Creates nothing; a metadata error other
// than "not there" ends the search with the candidate it was asked about.
std::filesystem::path unique_sibling(const std::filesystem::path& path, std::string_view infix,
                                     std::string_view token);

// Takes the exclusive lock on the file <name>.migration-lock beside `folder`
// (its parent created when missing). When another holder has it, logs at info
// "Waiting for another process to finish migrating {folder}" and waits.
// Released when the returned lock is destroyed. Errors are texts.
std::expected<tm_platform::FileLock, std::string> acquire_migration_lock(const std::filesystem::path& folder);

// Copies the folder tree `source` into the new folder `destination` (its
// parent must exist) and checks every file byte for byte. Links and special
// files are refused ("{} is not a regular file or dir"); a copy that differs
// fails with "{} changed or was not copied faithfully". Errors are texts.
std::expected<void, std::string> copy_dir_verified(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination,
                                                   const CopyFile& copy_file);

// Replaces `target` by a verified copy of `misplaced`: staging copy, database
// check, recovery record, selection marker, the old target moved aside (or
// removed when it is an empty folder), the swap, and the misplaced folder
// renamed to <name>.migrated-<stamp>. Every rename never replaces and is
// followed by a flush of its folder. Errors are texts; what a failure leaves
// on disk never includes a changed or deleted history. Caller holds the lock.
std::expected<void, std::string> migrate_module_dir(const std::filesystem::path& target,
                                                    const std::filesystem::path& misplaced,
                                                    const CopyFile& copy_file);

// A rename that never replaces, then a flush of the destination's folder.
std::error_code durable_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The final name of a path as text (invalid UTF-8 replaced; "" when none).
std::string final_name(const std::filesystem::path& path);

}  // namespace tm_env
