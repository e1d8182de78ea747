// The body of the query endpoint.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tm_models/json.hpp"
#include "tm_models/timeinterval.hpp"

namespace tm_models {

struct Query {
  std::vector<TimeInterval> timeperiods;
  std::vector<std::string> query;  // program lines, joined with LF to run

  static std::expected<Query, JsonError> deserialize(std::string_view text);
};

}  // namespace tm_models
