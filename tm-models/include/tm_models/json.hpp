// The system's JSON value: nlohmann's full header beside our declarations
// (tm_models/json_fwd.hpp). Objects keep their keys in ascending byte order;
// unsigned, negative-integer and double numbers are kept apart. Reading,
// writing and equality are ours.
#pragma once

#include <nlohmann/json.hpp>

#include "tm_models/json_fwd.hpp"
