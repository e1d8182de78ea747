/*
 * Works out where the server keeps its configuration and hands the report's bytes to the
 * platform's replacing write.
 */
#include "report_paths.hpp"

#include "tm_platform/atomic_file.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_server/dirs.hpp"
#include "tm_server/profile.hpp"

namespace tm_sync {

std::optional<std::filesystem::path> server_config_dir_path() {
  auto local = tm_platform::local_data_dir();
  // Without a base folder there is no path to build; falling back to a relative one would depend
  // on the working directory.
  if (!local) return std::nullopt;
  return *local / tm_server::profile_root_name(tm_server::current_profile()) / tm_server::kServerModule;
}

std::error_code publish_report(const std::filesystem::path& path, std::string_view temp_name, std::string_view bytes,
                               unsigned mode) {
  return tm_platform::publish_file(path, bytes, mode, tm_platform::Publish::Replace);
}

}  // namespace tm_sync
