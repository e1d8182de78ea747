/*
 * Makes a uniquely named folder with mkdtemp, resolves and writes files below it, and deletes the
 * whole tree on destruction.
 */
#include "tm_testsupport/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tm_testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX inside tmpl itself, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a folder like " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing from the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (fs::path(path_) / name).string(); }

void TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace tm_testsupport
