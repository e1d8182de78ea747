// The older layout of the "testing" profile: its files lived in the default
// profile's root folder "timora" with "-testing" in their names. While such a
// layout is on disk (and no "timora-testing" folder exists), the profile
// "testing" keeps using it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tm_env {

// The folder directly holds a non-folder, non-link entry whose lower-cased
// name contains one of the older testing name patterns. Unreadable folders or
// entries count as no match. Thread-safe; reads the disk on every call.
bool has_legacy_testing_files(const std::filesystem::path& folder);

// True only for the profile exactly "testing", when no base folder holds a
// folder "timora-testing" and some base folder's "timora" root (itself, one of
// its direct sub-folders, or a local backup named by a pending recovery record
// of such a sub-folder) holds older testing files. Never fails; thread-safe.
bool uses_legacy_testing_names(std::string_view profile);

// The same over the given base folders (in order).
bool uses_legacy_testing_names_in(std::string_view profile, const std::vector<std::filesystem::path>& bases);

}  // namespace tm_env
