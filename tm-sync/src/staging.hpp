// The databases a pass opens: the own staging database, read-write, and
// other devices' databases, read-only. Log target `tm_sync::sync`. Each
// handle has its own datastore worker; callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "tm_datastore/datastore.hpp"

namespace tm_sync {

// A peer database as opened: the handle, or the message of an unsupported
// schema version.
struct PeerIncompatible {
  std::string message;
};
using PeerOpen = std::variant<tm_datastore::Datastore, PeerIncompatible>;

// True when `device_id` can name a staging folder: one plain component of 1
// to 64 ASCII letters, digits, '-' and '_'.
bool is_plain_device_id(std::string_view device_id);

// The own staging database "sync.db" in `path`/`device_id`, read-write.
// Creates both folders; moves a legacy "test.db" with its "-wal" and "-shm"
// files to the new names when "sync.db" does not exist yet (a move that a
// concurrent run already made counts as done), and otherwise leaves every
// file alone with a warning. Errors: a device id that is not plain, the
// file-system error of a folder or a rename, "Sync database path is not
// valid UTF-8: {}", "Failed to open staging database {}: {}" (returns once
// the worker has the file open).
std::expected<tm_datastore::Datastore, std::string> open_staging_db(const std::filesystem::path& path,
                                                                    const std::string& device_id);

// Another device's database, read-only through the immutable URI. An
// unsupported schema version is PeerIncompatible (warned "Skipping peer db
// {}: {}"); other failures are "Failed to open remote db {}: {}" or
// "Sync database path is not valid UTF-8: {}".
std::expected<PeerOpen, std::string> open_peer_db(const std::filesystem::path& path);

}  // namespace tm_sync
