// A fresh folder for one test, removed with everything in it when the
// object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tm_testsupport {

// Not thread-safe to construct concurrently with changes of TMPDIR; otherwise
// const use from several threads is fine.
class TempDir {
 public:
  // Creates <temp folder>/<prefix>-XXXXXX; throws std::runtime_error when it
  // cannot.
  explicit TempDir(std::string_view prefix = "tm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path dir() const { return path_; }
  // The path of `name` inside the folder (nothing is created).
  std::string file(std::string_view name) const;
  // Writes `content` to `rel` inside the folder, creating parent folders.
  void write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace tm_testsupport
