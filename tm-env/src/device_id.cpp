/*
 * Gives the device a lasting identifier, kept in the file device_id in the current profile's
 * folder. Existing text is returned as it is, and a random UUID is published only when the file is
 * missing. Publishing cannot replace a file, so processes that start together agree on one value.
 * Other failures stop the program rather than hand out a second identity.
 */
#include "tm_env/device_id.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "tm_platform/atomic_file.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/random_uuid.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/profile.hpp"

namespace tm_env {
namespace {

std::string read_existing(const std::filesystem::path& path) {
  auto text = tm_platform::read_file(path);
  if (!text) {
    tm_platform::fatal(fmt::format("Unable to read the device id file {}: {}", path.string(),
                                   tm_platform::os_error_text(text.error())));
  }
  if (!tm_platform::is_valid_utf8(*text)) {
    tm_platform::fatal(fmt::format("The device id file {} is not valid UTF-8 text", path.string()));
  }
  // An empty identifier would make every device look alike to sync.
  if (text->empty()) {
    tm_platform::fatal(fmt::format(
        "The device id file {} is empty; write the identifier back into it, or remove the file to make a new one",
        path.string()));
  }
  // The bytes are returned with no trimming, so a newline at the end of the file is part of the
  // identifier.
  return std::move(*text);
}

}  // namespace

std::string device_id_at(const std::filesystem::path& path) {
  auto kind = tm_platform::file_kind(path, true);
  if (kind) return read_existing(path);
  // Only a missing file makes a new identifier; any other failure must not
  // replace one that may still be there.
  if (kind.error().value() != ENOENT) {
    tm_platform::fatal(fmt::format("Unable to read the device id file {}: {}", path.string(),
                                   tm_platform::os_error_text(kind.error())));
  }
  std::string id = tm_platform::random_uuid_v4();
  // If two processes both saw no file, the slower one gets EEXIST, drops the UUID it just made and
  // reads the one already published.
  auto ec = tm_platform::publish_file(path, id, 0644, tm_platform::Publish::NoReplace);
  if (ec.value() == EEXIST) return read_existing(path);  // another process was first
  if (ec) {
    tm_platform::fatal(fmt::format("Unable to write the device id file {}: {}", path.string(),
                                   tm_platform::os_error_text(ec)));
  }
  return id;
}

std::string get_device_id() {
  // Resolving the folder may migrate an older one, so it comes before the lookup: an identifier
  // brought in that way has to be found, not replaced by a new one.
  auto dir = migrate_or_create_config_dir(current_profile());
  if (!dir) {
    tm_platform::fatal("Unable to get config dir: no local application-data folder (HOME and XDG_DATA_HOME unset)");
  }
  return device_id_at(*dir / "device_id");
}

}  // namespace tm_env
