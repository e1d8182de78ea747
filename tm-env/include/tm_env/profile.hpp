// Profiles: a name that gives the server (and tm-sync) its own folders,
// configuration and database. "default" and "testing" are built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tm_env {

// nullopt when `name` is a valid profile name, else the first failing check's
// message: empty; longer than 32 bytes; first character not an ASCII letter or
// digit; a character other than ASCII letters, digits, '-' and '_'; an ASCII
// capital. Pure; thread-safe.
std::optional<std::string> validate_profile_name(std::string_view name);

// Fixes the process-wide profile. Setting it again with the same name is
// accepted; a different name stops the process (fatal). Thread-safe.
void set_profile(std::string_view name);

// The fixed profile, or "default" before set_profile. Lock-free; thread-safe.
std::string_view current_profile();

// current_profile() is exactly "testing".
bool is_testing();

// 5666 under "testing", else 5600.
std::uint16_t default_port();

}  // namespace tm_env
