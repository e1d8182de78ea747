/*
 * Gives the short host name: "box.example.org" becomes "box".
 */
#include "tm_platform/host_name.hpp"

#include <climits>
#include <cstring>

#include <unistd.h>

namespace tm_platform {

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf, ::strnlen(buf, sizeof buf - 1));
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  // A name that begins with a dot is empty after the cut.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace tm_platform
