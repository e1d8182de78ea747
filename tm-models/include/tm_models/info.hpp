// The server description of /api/0/info.
#pragma once

#include <string>

namespace tm_models {

struct Info {
  std::string hostname;
  std::string version;
  bool testing = false;
  std::string profile;
  std::string device_id;

  // {"hostname":…,"version":…,"testing":…,"profile":…,"device_id":…}
  void serialize_json(std::string& out) const;
};

}  // namespace tm_models
