// Reading environment variables.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace tm_platform {

// The variable's bytes, or nullopt when it is unset. An empty value is
// returned as "". Safe to call from any thread while nobody changes the
// environment.
std::optional<std::string> env_var(const char* name);

// Sets the variable for this process (and the programs it starts). Call
// before other threads read the environment. Fails with the OS error.
std::error_code set_env_var(const char* name, const std::string& value);

}  // namespace tm_platform
