/*
 * Routes log records to the sinks of one process-wide configuration. Callers ask enabled first and
 * then call write, which hands the record to each sink. A configuration is not changed in place:
 * replace swaps the shared pointer, and a thread in the middle of a write keeps the old one alive
 * until it is done. FdSink prints lines, while CaptureSink stores records in memory for
 * ScopedCapture.
 */
#include "tm_platform/log.hpp"

#include <atomic>
#include <ctime>

#include <unistd.h>

#include "tm_platform/utf8.hpp"

namespace tm_platform::log {
namespace {

// Never destroyed: detached threads (datastore workers) may still log while
// the process runs its static destructors on the way out.
std::mutex& install_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<const Config>& config_slot() {
  static auto* slot = new std::shared_ptr<const Config>;  // read and written through the atomic helpers
  return *slot;
}
std::atomic<std::uint8_t> g_max_level{0};  // most detailed level any target may pass

Level max_level_of(const Config& c) {
  Level m = c.level;
  // With a general level of Info and one filter at Debug the result is Debug, so that the quick
  // test in enabled does not block that filter's target.
  for (const auto& f : c.filters) {
    if (f.level > m) m = f.level;
  }
  // Without sinks nothing could be printed, so everything is turned off.
  return c.sinks.empty() ? Level::Off : m;
}

std::shared_ptr<const Config> current() { return std::atomic_load(&config_slot()); }

bool matches(std::string_view target, std::string_view name) {
  if (target.size() < name.size() || target.substr(0, name.size()) != name) return false;
  // The name must end at a "::" border: "db" matches "db" and "db::pool" but not "dbx".
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

std::string_view colour_code(Level level) {
  switch (level) {
    case Level::Error: return "31";
    case Level::Warn: return "33";
    case Level::Info: return "32";
    default: return "37";
  }
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::shared_ptr<const Config> replace(std::shared_ptr<const Config> config) {
  // Keeps the swap and the new maximum level together when two threads replace at once.
  std::lock_guard lock(install_mu());
  auto previous = std::atomic_exchange(&config_slot(), std::move(config));
  auto now = current();
  g_max_level.store(static_cast<std::uint8_t>(now ? max_level_of(*now) : Level::Off));
  return previous;
}

bool install(Config config) {
  {
    std::lock_guard lock(install_mu());
    if (current()) return false;
  }
  replace(std::make_shared<const Config>(std::move(config)));
  return true;
}

bool enabled(Level level, std::string_view target) {
  // A cheap test that rejects most detailed records without touching the shared pointer.
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto c = current();
  if (!c) return false;
  Level limit = c->level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& f : c->filters) {
    // The longest matching name wins, and the later one on a tie. With "db" at Warn and "db::pool"
    // at Debug, "db::pool::x" gets Debug.
    if (matches(target, f.name) && (!found || f.name.size() >= best)) {
      limit = f.level;
      best = f.name.size();
      found = true;
    }
  }
  return level != Level::Off && level <= limit;
}

void write(Level level, std::string_view target, std::string_view message) {
  // Levels are not checked here, so a caller that skips enabled gets its record written
  // regardless. The local pointer keeps the sinks alive during the loop.
  auto c = current();
  if (!c) return;
  Record r{level, target, message};
  for (const auto& s : c->sinks) s->write(r);
}

std::string format_line(const Record& record, bool colour) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  // One record, one line: outside text in a message (a Host header, an
  // SQLite report over several lines) can neither break nor forge lines.
  const std::string message = log_safe_text(record.message);
  if (colour) {
    return fmt::format("[{}][\x1b[{}m{}\x1b[0m][{}]: {}", when, colour_code(record.level),
                       level_text(record.level), record.target, message);
  }
  return fmt::format("[{}][{}][{}]: {}", when, level_text(record.level), record.target, message);
}

FdSink::FdSink(int fd, bool colour, bool owns_fd) : fd_(fd), colour_(colour), owns_(owns_fd) {}

FdSink::~FdSink() {
  // A sink on a borrowed descriptor such as stderr must leave it open.
  if (owns_) ::close(fd_);
}

void FdSink::write(const Record& record) {
  std::string line = format_line(record, colour_);
  line.push_back('\n');
  // The line is built before the lock is taken. Holding the lock over all partial writes keeps
  // lines from different threads apart.
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n <= 0) return;  // a log line that cannot be written is dropped
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mu_);
  // The texts are copied because they belong to the caller and may be gone after the call.
  lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can walk it while other threads go on logging.
  return lines_;
}

std::size_t CaptureSink::count(std::string_view needle, std::string_view target) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) {
    // An empty target counts records of all targets; otherwise the target must be equal, without
    // the "::" rule.
    if ((target.empty() || l.target == target) && l.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

ScopedCapture::ScopedCapture(Level level, std::string_view target) : sink_(std::make_shared<CaptureSink>()) {
  auto c = std::make_shared<Config>();
  // With a target given, the general level is off and the single filter lets through just that
  // target and those below it.
  c->level = target.empty() ? level : Level::Off;
  if (!target.empty()) c->filters.push_back({std::string(target), level});
  c->sinks.push_back(sink_);
  previous_ = replace(std::move(c));
}

// Puts back what was installed before, so nested captures must end in reverse order.
ScopedCapture::~ScopedCapture() { replace(std::move(previous_)); }

}  // namespace tm_platform::log
