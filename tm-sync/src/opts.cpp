/*
 * Turns the argument list into either a filled Opts or texts to print with an exit code.
 * parse_opts declares the options with CLI11, which stores raw strings and runs validators built
 * on the same value parsers that later convert them. Conversion therefore happens only after a
 * parse without errors, and it dereferences results that the validators have already proved good.
 * Help requests leave the parse as exceptions, while the help subcommand is answered after it;
 * both render through help_text. No state outlives a call, since the raw strings and the parser
 * are locals of parse_opts.
 */
#include "opts.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tm_env/command_line.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_sync {
namespace {

constexpr const char* kProfileHelp =
    "Named instance profile (e.g. \"default\", \"testing\", \"research\"). `--testing` is an alias for `--profile "
    "testing`. Also reads TM_PROFILE, which tm-tray exports for the modules it spawns";
constexpr const char* kTestingHelp =
    "Convenience option for using the default testing host and port. Alias for `--profile testing`";
constexpr const char* kSyncDirHelp =
    "Full path to sync directory. If not specified, use TM_SYNC_DIR env var, or default to ~/TimoraSync";

constexpr const char* kDaemonAbout = "Daemon subcommand Starts tm-sync as a daemon, which will sync every 5 minutes";
constexpr const char* kSyncAbout = "Sync subcommand";
// Shown by --help and the help subcommand only; long_text_of picks it, while -h and the subcommand
// list show kSyncAbout.
constexpr const char* kSyncLong =
    "Sync subcommand\n\nSyncs data between local tm-server and sync directory. First pulls remote buckets from the "
    "sync directory to the local tm-server. Then pushes local buckets from the tm-server to the local sync "
    "directory.";
constexpr const char* kListAbout = "List buckets and their sync status";
constexpr const char* kStatusAbout = "Doctor: classify every entry in the sync folder and say why pull is empty";
constexpr const char* kStatusLong =
    "Doctor: classify every entry in the sync folder and say why pull is empty.\n\n3-level peers come from the same "
    "`RemoteDb` walker `pull_all` uses; 2-level leftovers and unrecognised entries sit on top of that list. Also "
    "prints the last persisted `SyncReport` (what the previous pass did). Does not create staging files.";
constexpr const char* kDedupeAbout =
    "One-off cleanup: collapse exact-duplicate events in `-synced-from-` buckets (accumulated by older pull passes "
    "that re-imported the resume-boundary event on every run)";
constexpr const char* kDedupeLong =
    "One-off cleanup: collapse exact-duplicate events in `-synced-from-` buckets (accumulated by older pull passes "
    "that re-imported the resume-boundary event on every run).\n\n"
    "Only ever touches buckets carrying the `-synced-from-` marker; a host's own first-hand buckets are never "
    "candidates. Duplicates are exact matches on (timestamp, duration, data); the lowest-id (first imported) copy of "
    "each group is kept.\n\n"
    "`-synced-from-` is an ID convention, not a bucket type bucket creation reserves (moving provenance to metadata "
    "is planned), so deleting from every matching bucket unattended is refused: without `--dry-run`, `--bucket` is "
    "required, naming buckets you reviewed.\n\n"
    "Note: each duplicate is removed with an individual HTTP call, so cleaning up tens of thousands of duplicates "
    "can take a long time.";

constexpr const char* kStartDateHelp =
    "Date to start syncing from. If not specified, start from beginning. Format: YYYY-MM-DD";
constexpr const char* kBucketsHelp =
    "Specify buckets to sync using a comma-separated list. By default, all buckets are synced";
// daemon and sync have separate mode texts because leaving out --mode means something different to
// each. The parser applies neither default: it passes on an absent mode.
constexpr const char* kDaemonModeHelp =
    "Mode to sync in. Can be \"push\", \"pull\", or \"both\". If not given, follows tm-sync's own config.toml: "
    "push-only unless `pull = true` is set there";
constexpr const char* kSyncModeHelp =
    "Mode to sync in. Can be \"push\", \"pull\", or \"both\". Defaults to \"both\". Implies advanced sync mode (see "
    "below), since the simple host-based sync mode always does both";
constexpr const char* kSyncDbHelp =
    "Full path to sync db file Useful for syncing buckets from a specific db file in the sync directory. Must be a "
    "valid absolute path to a file in the sync directory";
constexpr const char* kPeerHostHelp = "Host(s) to pull from, comma separated. Will pull from all hosts if not specified";
constexpr const char* kCleanLegacyHelp =
    "After the report, delete re-exported `-synced-from-` buckets from this device's own staging databases "
    "(leftovers from older releases; every reader already ignores them). Peers' files are never touched. The "
    "deletion replicates to every device sharing the sync folder";
constexpr const char* kStatusDryRunHelp = "With --clean-legacy: list what would be pruned, change nothing";
constexpr const char* kBucketHelp =
    "Restrict to specific bucket id(s), comma separated. Every `-synced-from-` bucket is checked with `--dry-run`; "
    "deleting requires naming buckets here explicitly";
constexpr const char* kDedupeDryRunHelp = "Report duplicate counts without deleting anything";
// Placed after each usage error through wording.usage_error_tail, whichever subcommand was being
// parsed.
constexpr const char* kUsage = "Usage: tm-sync [OPTIONS] [SUBCOMMAND]";
constexpr const char* kPossibleModes = " [possible values: push, pull, both]";

// Compares plain characters instead of calling std::isspace, which depends on the locale and is
// undefined for negative char values such as the bytes of UTF-8 text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Unicode white space beyond ASCII, as UTF-8 sequences.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Cuts one white-space character from one end per pass until a pass finds none. The text must be
// valid UTF-8, so that a match at either end is a whole character and not the tail of a longer
// one; parse_list checks this first. The result is a view into the caller's text and lives no
// longer than it.
std::string_view trim(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (is_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
    } else if (is_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
    } else {
      // Multi-byte spaces are removed as whole sequences. Front and back are alternatives, so a
      // text made of a single wide space is cut once and not twice.
      for (std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) {
          s.remove_prefix(w.size());
          changed = true;
        } else if (s.ends_with(w)) {
          s.remove_suffix(w.size());
          changed = true;
        }
        // Starts a new pass after a cut, so the loop condition sees a text that became empty and
        // the ASCII tests get their turn again.
        if (changed) break;
      }
    }
  }
  return s;
}

constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// -h gives the short help, --help the long one (the subcommand's long text
// where it has one).
void add_help_flags(CLI::App* app) {
  // Without arguments this removes CLI11's own help flag, which would otherwise claim both -h and
  // --help and allow only one form of help.
  app->set_help_flag();
  // trigger_on_parse runs the callback as soon as the flag is read. The throw then leaves before
  // the remaining arguments are looked at, so help is shown even when a bad option follows it.
  app->add_flag_callback(
         "-h", [app] { throw tm_env::CliHelpRequest{app, false}; }, "Print help (see more with '--help')")
      ->trigger_on_parse();
  app->add_flag_callback("--help", [app] { throw tm_env::CliHelpRequest{app, true}; }, "Print help")
      ->trigger_on_parse();
}

// Chooses by subcommand name, so renaming a subcommand in parse_opts without changing it here
// silently drops its long text. Other commands fall back to their short description.
std::string long_text_of(const CLI::App* app) {
  std::string_view name = app->get_name();
  if (name == "sync") return kSyncLong;
  if (name == "status") return kStatusLong;
  if (name == "dedupe") return kDedupeLong;
  return app->get_description();
}

std::string help_text(CLI::App* app, bool long_form) {
  // A subcommand's usage line starts with the program's name.
  std::string prefix = app->get_parent() ? std::string(kProgramName) : std::string();
  // CLI11 puts the prefix before the command's own name, so sync is shown as "tm-sync sync", and
  // the program itself, with an empty prefix, as "tm-sync".
  if (!long_form) return app->help(prefix);
  // CLI11 formats whatever description is set, so the long text is swapped in for one call and the
  // short one put back. Otherwise the program's list of subcommands would show the long text from
  // then on.
  std::string about = app->get_description();
  app->description(long_text_of(app));
  std::string text = app->help(prefix);
  app->description(about);
  return text;
}

// A CLI11 validator reports success with an empty string and failure with the message. The parsed
// list is thrown away here; joined_list parses the stored text again.
CLI::Validator list_check() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        auto r = parse_list(v);
        return r ? std::string() : r.error();
      },
      "");
}

// A comma-list option that may be given several times, one value each.
void add_list_option(CLI::App* app, const char* name, const char* value_name, std::vector<std::string>& sink,
                     const char* help) {
  // A vector option would by default take all following values. expected(1) limits each occurrence
  // to one, and TakeAll gathers repeated ones: "--buckets a,b --buckets c" stores the two texts
  // "a,b" and "c", which joined_list turns into a, b, c.
  app->add_option(name, sink, help)
      ->option_text(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(list_check());
}

// The validator is what allows parse_opts to dereference parse_start_date on the same text later;
// removing it would make that dereference undefined for a bad date.
void add_start_date(CLI::App* app, std::string& sink) {
  app->add_option("--start-date", sink, kStartDateHelp)
      ->option_text("<START_DATE>")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            auto r = parse_start_date(v);
            return r ? std::string() : fmt::format("invalid value '{}' for '--start-date <START_DATE>': {}", v, r.error());
          },
          ""));
}

void add_mode(CLI::App* app, std::string& sink, const char* help) {
  app->add_option("--mode", sink, std::string(help) + kPossibleModes)
      ->option_text("<MODE>")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            if (parse_sync_mode(v)) return {};
            // A mode is compared byte for byte without a UTF-8 check, so a refused value may hold
            // broken bytes; they are replaced before the value is quoted in the message.
            std::string shown = tm_platform::is_valid_utf8(v) ? v : tm_platform::utf8_lossy(v);
            return fmt::format("invalid value '{}' for '--mode <MODE>' [possible values: push, pull, both]", shown);
          },
          ""));
}

void add_sync_db(CLI::App* app, std::string& sink) {
  app->add_option("--sync-db", sink, kSyncDbHelp)
      ->option_text("<SYNC_DB>")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // Only an empty value is refused. Whether the path is absolute or exists is not looked
            // at here.
            return v.empty() ? "a value is required for '--sync-db <SYNC_DB>' but none was supplied" : "";
          },
          ""));
}

// The raw strings the parser fills; turned into Opts after a clean parse.
struct Raw {
  std::string port, config, profile, sync_dir;
  // daemon and sync bind their options to the same strings, as status and dedupe do with dry_run.
  // This works because at most one subcommand is accepted per run.
  std::string start_date, mode, sync_db;
  // hosts is the peer list of sync's own --host; the global --host is written straight into Opts.
  std::vector<std::string> buckets, hosts, bucket;
  bool clean_legacy = false, dry_run = false;
  std::string help_target;
};

// Joins the values in command-line order and keeps duplicates. A value that fails to parse would
// be skipped, but list_check has already refused it.
std::vector<std::string> joined_list(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    auto part = parse_list(v);
    if (part) out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

}  // namespace

// Checks the encoding before trim, which relies on it. For " a, ,b," the pieces are "a", an empty
// one, "b" and another empty one, giving a and b.
std::expected<std::vector<std::string>, std::string> parse_list(std::string_view value) {
  if (!tm_platform::is_valid_utf8(value)) return std::unexpected(std::string(kInvalidUtf8));
  std::vector<std::string> out;
  // A shortcut for blank input: the loop would drop its single empty piece and give the same empty
  // list.
  if (trim(value).empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view piece =
        trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    // The last piece has no comma after it, so the loop ends after storing a piece and not before;
    // a test at the top would lose that piece.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::expected<tm_models::Instant, std::string> parse_start_date(std::string_view value) {
  if (!tm_platform::is_valid_utf8(value)) return std::unexpected(std::string(kInvalidUtf8));
  // YYYY-MM-DD: a year of digits, then one- or two-digit month and day.
  auto digits = [&](std::size_t& at, std::size_t max_len, std::int64_t& out) {
    // Reads up to max_len digits from `at`, moves `at` past them, and fails when there is none.
    // The limit also keeps the sum small: nine digits fit easily in 64 bits.
    std::size_t begin = at;
    out = 0;
    while (at < value.size() && at - begin < max_len && value[at] >= '0' && value[at] <= '9') {
      out = out * 10 + (value[at] - '0');
      ++at;
    }
    return at > begin;
  };
  std::size_t at = 0;
  std::int64_t y = 0, m = 0, d = 0;
  // The message depends on where reading stopped: an empty text ends too early, while "x" holds a
  // wrong character. A tenth year digit is left unread and then fails the '-' test.
  if (!digits(at, 9, y)) return std::unexpected(std::string(at < value.size() ? "input contains invalid characters" : "premature end of input"));
  // Must come before the next line, which reads value[at] without a bounds check.
  if (at >= value.size()) return std::unexpected(std::string("premature end of input"));
  if (value[at++] != '-') return std::unexpected(std::string("input contains invalid characters"));
  if (!digits(at, 2, m)) return std::unexpected(std::string(at < value.size() ? "input contains invalid characters" : "premature end of input"));
  if (at >= value.size()) return std::unexpected(std::string("premature end of input"));
  if (value[at++] != '-') return std::unexpected(std::string("input contains invalid characters"));
  if (!digits(at, 2, d)) return std::unexpected(std::string(at < value.size() ? "input contains invalid characters" : "premature end of input"));
  // The day takes at most two digits, so "2024-01-123" reads day 12 and fails here on the "3" left
  // over.
  if (at != value.size()) return std::unexpected(std::string("trailing input"));
  // Keeps month and day small and positive before they are cast to unsigned. A day the month
  // lacks, such as 2024-02-30, passes this test and is left to from_civil.
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::unexpected(std::string("input is out of range"));
  auto instant = tm_models::Instant::from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d), 0, 0, 0, 0);
  if (!instant) return std::unexpected(std::string("input is out of range"));
  return *instant;
}

std::expected<std::uint16_t, std::string> parse_port_value(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Tests the whole value and not the digits, so that an empty text and a lone sign give different
  // errors.
  if (value.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  // Leading zeros are digits like any other; only the value counts.
  std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  unsigned long value_read = 0;
  // More than five significant digits cannot be a port. The sum below may wrap round for a long
  // text, which is defined for unsigned types, and this flag keeps a wrapped result from being
  // accepted.
  bool fits = significant.size() <= 5;
  for (char c : significant) value_read = value_read * 10 + static_cast<unsigned>(c - '0');
  // "-0" is accepted as 0, while "-5" is refused for its sign and "70000" for its size.
  if (fits && (value_read == 0 || (!negative && value_read <= 65535))) return static_cast<std::uint16_t>(value_read);
  // The number as the reader saw it: sign kept only when negative.
  std::string shown = negative ? fmt::format("-{}", significant) : std::string(significant);
  return std::unexpected(fmt::format("{} is not in 0..=65535", shown));
}

std::optional<SyncMode> parse_sync_mode(std::string_view value) {
  // Exact, case-sensitive match without trimming: "Push" and " push" both give no mode.
  if (value == "push") return SyncMode::Push;
  if (value == "pull") return SyncMode::Pull;
  if (value == "both") return SyncMode::Both;
  return std::nullopt;
}

std::string resolve_profile(const std::optional<std::string>& profile, bool testing,
                            const std::optional<std::string>& tm_profile_env) {
  if (profile && !profile->empty()) return *profile;
  if (tm_profile_env && !tm_profile_env->empty()) return *tm_profile_env;
  return testing ? "testing" : "default";
}

ParseOutcome parse_opts(const std::vector<std::string>& args) {
  ParseOutcome res;
  // The parser holds references into o and raw while it runs, so both are declared before app and
  // must not be moved until parsing is done.
  Opts& o = res.opts;
  Raw raw;
  CLI::App app{"", std::string(kProgramName)};
  add_help_flags(&app);
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion), "Print version");
  app.require_subcommand(0, 1);

  app.add_option("--host", o.host, "Host of instance to connect to")->option_text("<HOST>");
  // Bound to a string and not to o.port, so that the wording of parse_port_value is used in place
  // of CLI11's own conversion error.
  app.add_option("--port", raw.port, "Port of instance to connect to")
      ->option_text("<PORT>")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            if (!tm_platform::is_valid_utf8(v)) return kInvalidUtf8;
            auto r = parse_port_value(v);
            return r ? std::string() : fmt::format("invalid value '{}' for '--port <PORT>': {}", v, r.error());
          },
          ""));
  app.add_option("-c,--config", raw.config, "Path to the local tm-server config file")->option_text("<CONFIG>");
  app.add_option("--profile", raw.profile, kProfileHelp)->option_text("<PROFILE>");
  app.add_flag("--testing", o.testing, kTestingHelp);
  app.add_option("--sync-dir", raw.sync_dir, kSyncDirHelp)->option_text("<SYNC_DIR>");
  app.add_flag("--verbose", o.verbose, "Enable debug logging");

  auto* daemon = app.add_subcommand("daemon", kDaemonAbout);
  add_help_flags(daemon);
  add_start_date(daemon, raw.start_date);
  add_list_option(daemon, "--buckets", "<BUCKETS>", raw.buckets, kBucketsHelp);
  add_mode(daemon, raw.mode, kDaemonModeHelp);
  add_sync_db(daemon, raw.sync_db);

  auto* sync = app.add_subcommand("sync", kSyncAbout);
  add_help_flags(sync);
  // Apart from the global --host by position: in "tm-sync --host a sync --host b", a is the server
  // to connect to and b a peer to pull from.
  add_list_option(sync, "--host", "<HOST>", raw.hosts, kPeerHostHelp);
  add_start_date(sync, raw.start_date);
  add_list_option(sync, "--buckets", "<BUCKETS>", raw.buckets, kBucketsHelp);
  add_mode(sync, raw.mode, kSyncModeHelp);
  add_sync_db(sync, raw.sync_db);

  auto* list = app.add_subcommand("list", kListAbout);
  add_help_flags(list);

  auto* status = app.add_subcommand("status", kStatusAbout);
  add_help_flags(status);
  status->add_flag("--clean-legacy", raw.clean_legacy, kCleanLegacyHelp);
  status->add_flag("--dry-run", raw.dry_run, kStatusDryRunHelp);

  auto* dedupe = app.add_subcommand("dedupe", kDedupeAbout);
  add_help_flags(dedupe);
  add_list_option(dedupe, "--bucket", "<BUCKET>", raw.bucket, kBucketHelp);
  dedupe->add_flag("--dry-run", raw.dry_run, kDedupeDryRunHelp);

  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->set_help_flag();
  // A name without dashes makes this a positional argument, and it is optional; left out,
  // help_target stays empty and the program's own help is shown.
  help->add_option("subcommand", raw.help_target, "The subcommand whose help to print")->option_text("[COMMAND]");

  tm_env::CliWording wording;
  wording.help = [](CLI::App& shown, bool long_form) { return help_text(&shown, long_form); };
  wording.usage_error_tail = fmt::format("\n{}\nFor more information, try '--help'.\n", kUsage);
  // Help, version and usage errors end here with exit_code set. The options may be only partly
  // filled then, so a caller has to look at exit_code before using them.
  if (auto stop = tm_env::parse_command_line(app, args, wording)) {
    res.exit_code = stop->exit_code;
    res.out = std::move(stop->out);
    res.err = std::move(stop->err);
    return res;
  }

  // Answered before any option is converted, and with the same long text that --help gives.
  if (help->parsed()) {
    if (raw.help_target.empty()) {
      res.out = help_text(&app, true);
      res.exit_code = 0;
      return res;
    }
    for (CLI::App* sub : {daemon, sync, list, status, dedupe}) {
      if (sub->get_name() == raw.help_target) {
        res.out = help_text(sub, true);
        res.exit_code = 0;
        return res;
      }
    }
    res.err = fmt::format("error: unrecognized subcommand '{}'\n\nFor more information, try 'tm-sync help'.\n",
                          raw.help_target);
    res.exit_code = 2;
    return res;
  }

  // Dereferencing is sound because the --port validator has accepted this same text.
  if (!raw.port.empty() || app.count("--port")) o.port = *parse_port_value(raw.port);
  // count tells "not given" from "given but empty": --profile "" is stored as an empty string,
  // which resolve_profile then passes over.
  if (app.count("--config")) o.config = std::filesystem::path(raw.config);
  if (app.count("--profile")) o.profile = raw.profile;
  if (app.count("--sync-dir")) o.sync_dir = std::filesystem::path(raw.sync_dir);

  // These helpers ask the subcommand that was parsed, because the raw strings are shared and do
  // not show whose option filled them.
  auto start_date = [&](CLI::App* sub) -> std::optional<tm_models::Instant> {
    if (!sub->count("--start-date")) return std::nullopt;
    return *parse_start_date(raw.start_date);
  };
  auto mode = [&](CLI::App* sub) -> std::optional<SyncMode> {
    if (!sub->count("--mode")) return std::nullopt;
    return parse_sync_mode(raw.mode);
  };
  auto sync_db = [&](CLI::App* sub) -> std::optional<std::filesystem::path> {
    if (!sub->count("--sync-db")) return std::nullopt;
    return std::filesystem::path(raw.sync_db);
  };
  auto listed = [&](CLI::App* sub, const char* name,
                    const std::vector<std::string>& values) -> std::optional<std::vector<std::string>> {
    // No option gives no value at all, whereas an option with only blanks and commas, such as " ,
    // ", gives an empty list. The two stay distinct in the command.
    if (!sub->count(name)) return std::nullopt;
    return joined_list(values);
  };

  if (daemon->parsed()) {
    o.command = DaemonCommand{start_date(daemon), listed(daemon, "--buckets", raw.buckets), mode(daemon),
                              sync_db(daemon)};
  } else if (sync->parsed()) {
    // The braces fill fields in declaration order, and SyncCommand starts with host where
    // DaemonCommand starts with start_date. Reordering either struct means changing its line here.
    o.command = SyncCommand{listed(sync, "--host", raw.hosts), start_date(sync), listed(sync, "--buckets", raw.buckets),
                            mode(sync), sync_db(sync)};
  } else if (list->parsed()) {
    o.command = ListCommand{};
  } else if (status->parsed()) {
    o.command = StatusCommand{raw.clean_legacy, raw.dry_run};
  } else if (dedupe->parsed()) {
    o.command = DedupeCommand{listed(dedupe, "--bucket", raw.bucket), raw.dry_run};
  }
  // With no subcommand, o.command is still empty here, and exit_code is unset on this path, which
  // tells the caller to carry on with the options.
  return res;
}

}  // namespace tm_sync
