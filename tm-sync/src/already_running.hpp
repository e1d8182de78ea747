// The error of a command that needs tm-sync's single-instance lock while
// another holds it. Reads /proc; writes nothing. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tm_sync {

// The error of a second tm-sync for the same server: the lock file, what
// holds it, and that `status` runs beside it.
std::string already_running_text(std::string_view host, std::uint16_t port);

}  // namespace tm_sync
