/*
 * Appends an Info to the caller's text as one compact JSON object, with its members in fixed
 * order, strings escaped and `testing` a bare boolean.
 */
#include "tm_models/info.hpp"

#include "tm_models/json.hpp"

namespace tm_models {

void Info::serialize_json(std::string& out) const {
  out += "{\"hostname\":";
  write_json_string(out, hostname);
  out += ",\"version\":";
  write_json_string(out, version);
  out += testing ? ",\"testing\":true" : ",\"testing\":false";
  out += ",\"profile\":";
  write_json_string(out, profile);
  out += ",\"device_id\":";
  write_json_string(out, device_id);
  out.push_back('}');
}

}  // namespace tm_models
