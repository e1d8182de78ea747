// The tm-server command line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tm_server {

// The program's version text.
inline constexpr std::string_view kVersion = "0.14.3";

// Everything the command line gives; no field has a default here (start-up
// applies them).
struct Opts {
  std::optional<std::string> profile;
  bool testing = false;
  bool verbose = false;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> dbpath;
  std::optional<std::string> config;
  std::optional<std::string> webpath;
  std::optional<std::string> custom_static;
  std::optional<std::string> device_id;
  bool no_legacy_import = false;
  bool import_legacy = false;
  std::optional<std::string> legacy_dbpath;
};

// Parses argv. Help (-h/--help) and version (-V/--version) requests print to
// standard output and exit 0; usage errors print to standard error and exit 2.
Opts parse_opts(int argc, const char* const* argv);

// The same, returning instead of exiting: the exit code and the text the
// parser would print (for tests). nullopt code means "parsed".
struct ParseOutcome {
  std::optional<int> exit_code;
  std::string out;  // standard output text
  std::string err;  // standard error text
  Opts opts;
};
ParseOutcome try_parse_opts(const std::vector<std::string>& args);

// "--port" text: decimal digits with an optional leading '+', 0..65535.
std::optional<unsigned short> parse_port(std::string_view text);

// "--custom-static" text: entries split at ',', name before the first '=',
// path up to the next '='. nullopt when an entry holds no '=' (empty entries
// included): such a value is refused.
std::optional<std::map<std::string, std::string>> parse_custom_static(std::string_view text);

}  // namespace tm_server
