/*
 * Runs a CLI11 parse and maps each way it can end to a value: nullopt to carry on, or a CliStop
 * that the caller hands to exit_with. Nothing is printed during the parse, so the texts and status
 * can be examined before the process ends.
 */
#include "tm_env/command_line.hpp"

#include <sstream>

#include <CLI/CLI.hpp>

#include "tm_platform/exit_printing.hpp"

namespace tm_env {
namespace {

// Usage errors exit with 2 whatever CLI11's own code; what CLI11 calls a
// success stays 0.
constexpr int kUsageErrorStatus = 2;

// Without a wording hook both forms give the same CLI11 text; `long_form` matters to the hook
// alone.
std::string help_of(CLI::App& app, bool long_form, const CliWording& wording) {
  if (wording.help) return wording.help(app, long_form);
  return app.help();
}

}  // namespace

std::optional<CliStop> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                          const CliWording& wording) {
  // The help and version exceptions derive from ParseError, so its handler has to stay last.
  try {
    // CLI11 takes the arguments last first.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    return std::nullopt;
  } catch (const CliHelpRequest& h) {
    // The thrower must have set `app`; it is dereferenced unchecked.
    return CliStop{0, help_of(*h.app, h.long_form, wording), {}};
  } catch (const CLI::CallForHelp&) {
    return CliStop{0, help_of(app, false, wording), {}};
  } catch (const CLI::CallForAllHelp&) {
    return CliStop{0, help_of(app, true, wording), {}};
  } catch (const CLI::CallForVersion& e) {
    return CliStop{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    CliStop stop{e.get_exit_code() == 0 ? 0 : kUsageErrorStatus, out.str(), err.str()};
    if (stop.exit_code != 0) stop.err += wording.usage_error_tail;
    return stop;
  }
}

void exit_with(const CliStop& stop) { tm_platform::exit_printing(stop.out, stop.err, stop.exit_code); }

}  // namespace tm_env
