// Reading environment variables.
#pragma once

#include <optional>
#include <string>

namespace tm_platform {

// The variable's bytes, or nullopt when it is unset. An empty value is
// returned as "". Safe to call from any thread while nobody changes the
// environment.
std::optional<std::string> env_var(const char* name);

}  // namespace tm_platform
