/*
 * Builds the error text for a second instance: the host and port give the lock file's name, and
 * the platform is asked which process holds that file.
 */
#include "already_running.hpp"

#include <fmt/format.h>

#include "tm_client/single_instance.hpp"
#include "tm_platform/lock_holder.hpp"

namespace tm_sync {

std::string already_running_text(std::string_view host, std::uint16_t port) {
  auto dir = tm_client::lock_dir();
  const std::string name = tm_client::lock_name("tm-sync", host, port);
  // Without a lock directory there is no file to name or holder to look up.
  if (!dir) return "Another instance is already running";
  const std::filesystem::path file = *dir / name;
  const auto holder = tm_platform::lock_holder(file);
  return fmt::format(
      "Another tm-sync for the server at {} port {} is already running: {} holds the lock file {}; stop it (a "
      "daemon ends on Ctrl-C or SIGTERM) or wait for it to finish, then run this again (`tm-sync status` needs no "
      "lock and runs beside it)",
      host, port, holder.value_or("another process"), file.string());
}

}  // namespace tm_sync
