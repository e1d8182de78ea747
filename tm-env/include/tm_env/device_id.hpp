// The device identifier: a random UUID made once per profile and kept in the
// file "device_id" of the configuration folder.
#pragma once

#include <filesystem>
#include <string>

namespace tm_env {

// The identifier kept at `path`. When no file exists, a new version 4 UUID
// is published there (temporary file, fsync, rename that never replaces,
// fsync of the folder; a concurrent creator's identifier wins) and returned.
// An existing file's whole content is returned unchanged. Stops the process
// (fatal) when the file cannot be read or written, is not UTF-8, or is empty.
std::string device_id_at(const std::filesystem::path& path);

// device_id_at(migrate_or_create_config_dir(current_profile()) / "device_id"); stops the process when the
// configuration folder is unknown. Start-up thread.
std::string get_device_id();

}  // namespace tm_env
