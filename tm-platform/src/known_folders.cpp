/*
 * Finds the user's home, data and configuration folders from the environment.
 */
#include "tm_platform/known_folders.hpp"

#include "tm_platform/env_var.hpp"

namespace tm_platform {
namespace {

std::optional<std::filesystem::path> absolute_var(const char* name) {
  auto v = env_var(name);
  // The XDG rules ignore relative values; an empty one is unset.
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> xdg_or_home(const char* var, const char* below_home) {
  // An absolute variable wins. If XDG_DATA_HOME is unset and HOME is "/home/u", the data folder is
  // "/home/u/.local/share"; without a usable HOME there is no result.
  if (auto p = absolute_var(var)) return p;
  if (auto h = home_dir()) return *h / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return absolute_var("HOME"); }

std::optional<std::filesystem::path> local_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> roaming_data_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

}  // namespace tm_platform
