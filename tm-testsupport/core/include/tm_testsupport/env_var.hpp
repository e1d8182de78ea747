// Sets or unsets one environment variable for a scope and restores it after.
#pragma once

#include <optional>
#include <string>

namespace tm_testsupport {

// Not thread-safe: the environment is process-wide, so use it only while no
// other thread reads the variable.
class EnvVar {
 public:
  // nullopt unsets the variable.
  EnvVar(std::string name, const std::optional<std::string>& value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

  // The value now, or nullopt when unset.
  static std::optional<std::string> get(const std::string& name);
  // Sets (or with nullopt unsets) the variable without restoring it.
  static void put(const std::string& name, const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tm_testsupport
