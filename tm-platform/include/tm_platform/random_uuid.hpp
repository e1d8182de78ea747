// Random identifiers.
#pragma once

#include <string>

namespace tm_platform {

// A random UUID of version 4 from the kernel's cryptographic generator
// (getrandom), as 36 characters: lowercase hex in groups of 8-4-4-4-12.
// Stops the process (fatal) when the kernel gives no random bytes.
// Thread-safe.
std::string random_uuid_v4();

}  // namespace tm_platform
