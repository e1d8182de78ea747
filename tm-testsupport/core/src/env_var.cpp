/*
 * Reads and changes the process environment through get() and put(); an EnvVar object saves the
 * old value, puts the new one and puts the old one back when destroyed.
 */
#include "tm_testsupport/env_var.hpp"

#include <cstdlib>

namespace tm_testsupport {

std::optional<std::string> EnvVar::get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvVar::put(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// old_ must be read before put() overwrites it.
EnvVar::EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), old_(get(name_)) {
  put(name_, value);
}

EnvVar::~EnvVar() { put(name_, old_); }

}  // namespace tm_testsupport
