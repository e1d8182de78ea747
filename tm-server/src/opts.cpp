/*
 * Declares the server's command line and parses it, along with two option values that need parsing
 * of their own. parse_opts is the entry for a real process: it collects the arguments, calls
 * try_parse_opts and ends through exit_with if parsing says to stop. try_parse_opts returns the
 * exit code and texts instead, so a caller can look at the outcome without exiting. parse_port and
 * parse_custom_static work on plain text and report bad input as nullopt.
 */
#include "tm_server/opts.hpp"

#include <CLI/CLI.hpp>

#include "tm_env/command_line.hpp"

namespace tm_server {
namespace {

constexpr const char* kImportLegacyHelp =
    "Explicitly (re-)run the legacy (older tm-server) database import, even if this datastore was already "
    "initialized. Use this when the automatic import did not run because tm-server-next had already started once "
    "before (see the issue tracker entry on the skipped first-start import), or to pull in a legacy database with "
    "`--dbpath` set (which otherwise implies `--no-legacy-import`). Re-running is safe: already-imported events are "
    "skipped instead of duplicated";

// Binds each option to a field of `o` by reference; parsing writes straight into it, so `o` must
// outlive the parse.
void declare(CLI::App& app, Opts& o) {
  app.set_version_flag("-V,--version", std::string("tm-server ") + std::string(kVersion));
  // One "Options:" list, as the other programs have: the options go on the
  // command itself (a named option group would print a heading of its own).
  CLI::App* g = &app;
  g->add_option("--profile", o.profile,
                "Named instance profile (e.g. \"default\", \"testing\", \"research\"). Drives the isolated directory "
                "root (and legacy testing-filename fallback). Defaults to \"testing\" in debug builds, \"default\" "
                "in release builds")
      ->option_text("PROFILE");
  // Only sets its own flag; `profile` is left as it was, so code that picks the profile has to
  // look at both.
  g->add_flag("--testing", o.testing, "Run in testing mode (alias for --profile testing)");
  g->add_flag("--verbose", o.verbose, "Verbose output");
  g->add_option("--host", o.host, "Address to listen to")->option_text("HOST");
  g->add_option("--port", o.port, "Port to listen on")->option_text("PORT");
  g->add_option("--dbpath", o.dbpath, "Path to database override. Also implies --no-legacy-import if no db found")
      ->option_text("DBPATH");
  g->add_option("-c,--config", o.config, "Path to config file override")->option_text("CONFIG");
  g->add_option("--webpath", o.webpath, "Path to webui override")->option_text("WEBPATH");
  // Stored as raw text; parse_custom_static reads this format.
  g->add_option("--custom-static", o.custom_static,
                "Mapping of custom static paths to serve, in the format: watcher1=/path,watcher2=/path2")
      ->option_text("CUSTOM_STATIC");
  g->add_option("--device-id", o.device_id, "Device ID override")->option_text("DEVICE_ID");
  g->add_flag("--no-legacy-import", o.no_legacy_import,
              "Don't import from tm-server-classic if no tm-server-next db found");
  g->add_flag("--import-legacy", o.import_legacy, kImportLegacyHelp);
  g->add_option("--legacy-dbpath", o.legacy_dbpath,
                "Override the path to the legacy (older tm-server) database to import from. Defaults to the "
                "standard `<data-dir>/timora/tm-server/peewee-sqlite.v2.db` location")
      ->option_text("LEGACY_DBPATH");
}

}  // namespace

ParseOutcome try_parse_opts(const std::vector<std::string>& args) {
  ParseOutcome res;
  CLI::App app{"The Timora server: keeps your events and serves the REST API", "tm-server"};
  declare(app, res.opts);
  // A value here means the program should not go on, and its exit code and texts are passed along.
  // The options may then be only partly filled in, so check exit_code before using them.
  if (auto stop = tm_env::parse_command_line(app, args)) {
    res.exit_code = stop->exit_code;
    res.out = std::move(stop->out);
    res.err = std::move(stop->err);
  }
  return res;
}

Opts parse_opts(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto res = try_parse_opts(args);
  // Tests whether a code is present, not whether it is nonzero: a stop with code 0 ends the
  // program too.
  if (res.exit_code) tm_env::exit_with({*res.exit_code, res.out, res.err});
  return res.opts;
}

// Accepts decimal digits with at most one leading plus sign: "+80" gives 80, while "++80", "-1"
// and " 80" give nullopt. 0 is accepted.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count towards
  // the length: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still exceed a port, as 65536 does; without this check the cast would wrap it
  // to 0.
  if (v > 65535) return std::nullopt;
  return static_cast<unsigned short>(v);
}

// Splits at commas, then each entry at its first equals sign: "a=/x,b=/y" gives a to /x and b to
// /y. Commas cannot be escaped, so a path cannot contain one.
std::optional<std::map<std::string, std::string>> parse_custom_static(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t eq = entry.find('=');
    // One entry without an equals sign rejects the whole text. That includes an empty entry, so
    // empty text and a trailing comma give nullopt as well.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view path = entry.substr(eq + 1);
    // The path ends at a second equals sign: "a=/x=y" gives /x.
    path = path.substr(0, path.find('='));
    // A repeated name keeps its last path: "a=/x,a=/y" gives /y.
    out.insert_or_assign(std::string(entry.substr(0, eq)), std::string(path));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace tm_server
