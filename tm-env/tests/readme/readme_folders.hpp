// Reads the "Data folders" table of README.md, so tests can hold the folders
// the README promises against the server's own path functions and follow
// them as a newcomer would.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace readme {

struct FolderRow {
  std::string what;      // first cell, as written
  std::string where;     // the path in the second cell (with $XDG_… variables)
  std::string fallback;  // the path in the third cell (from ~, without them)
};

inline std::string read_readme() {
  std::ifstream in(TM_README_PATH, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(TM_README_PATH));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string trim(std::string s) {
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The text of the first `code span` in a cell ("" when none).
inline std::string code_span(const std::string& cell) {
  auto b = cell.find('`');
  auto e = b == std::string::npos ? b : cell.find('`', b + 1);
  return e == std::string::npos ? "" : cell.substr(b + 1, e - b - 1);
}

// The rows of the table that follows the heading "### Data folders".
inline std::vector<FolderRow> folder_rows(const std::string& text) {
  auto at = text.find("\n### Data folders\n");
  if (at == std::string::npos) throw std::runtime_error("README.md has no \"### Data folders\" section");
  std::istringstream lines(text.substr(at + 1));
  std::vector<FolderRow> rows;
  std::string line;
  bool in_table = false;
  int seen = 0;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    if (++seen <= 2) continue;  // header and separator
    std::vector<std::string> cells;
    std::size_t pos = 1;
    while (pos < line.size()) {
      auto next = line.find('|', pos);
      if (next == std::string::npos) break;
      cells.push_back(trim(line.substr(pos, next - pos)));
      pos = next + 1;
    }
    if (cells.size() != 3) throw std::runtime_error("folder table row without three cells: " + line);
    rows.push_back({cells[0], code_span(cells[1]), code_span(cells[2])});
  }
  return rows;
}

// The README's path with $XDG_DATA_HOME, $XDG_CONFIG_HOME and a leading ~
// replaced from `vars` (keys "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME").
inline std::filesystem::path expand(std::string path, const std::map<std::string, std::string>& vars) {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    std::string token = std::string("$") + name;
    if (auto p = path.find(token); p != std::string::npos) path.replace(p, token.size(), vars.at(name));
  }
  if (path.starts_with("~/")) path.replace(0, 1, vars.at("HOME"));
  if (path.find('$') != std::string::npos || path.find('~') != std::string::npos)
    throw std::runtime_error("README path with an unknown variable: " + path);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();  // folders end in "/"
  return std::filesystem::path(path).lexically_normal();
}

// The row whose first cell begins with `what`.
inline const FolderRow& row(const std::vector<FolderRow>& rows, const std::string& what) {
  for (const auto& r : rows)
    if (r.what.starts_with(what)) return r;
  throw std::runtime_error("README folder table has no row \"" + what + "\"");
}

}  // namespace readme
