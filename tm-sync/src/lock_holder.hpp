// Who holds tm-sync's single-instance lock, for the error of a command that
// needs it. Reads /proc; writes nothing. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tm_sync {

// The process holding an exclusive lock on `lock_file` as "process {pid}
// ({command line})", from the kernel's table of file locks; nullopt when it
// cannot be told (no such lock, no /proc, another namespace).
std::optional<std::string> lock_holder(const std::filesystem::path& lock_file);

// The error of a second tm-sync for the same server: the lock file, what
// holds it, and that `status` runs beside it.
std::string already_running_text(std::string_view host, std::uint16_t port);

}  // namespace tm_sync
