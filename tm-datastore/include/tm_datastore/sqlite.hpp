// Our thin RAII layer over libsqlite3: a connection owns its handle and a
// cache of prepared statements keyed by SQL text. One connection belongs to
// one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tm_datastore {

// An SQLite failure: the primary result code (SQLITE_BUSY, SQLITE_CORRUPT...),
// the extended code and the engine's message.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
  std::string message;

  // The engine's message ("database is locked").
  const std::string& text() const { return message; }
  // Kind, extended code and message, for log lines that show all three:
  // "SQLITE_BUSY (code 5): database is locked".
  std::string diagnostic() const;
  bool is_constraint() const;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

class Connection;

// A statement being bound and stepped. Cached statements are reset and
// their bindings cleared when the Statement goes out of scope; uncached ones
// are finalised. Not copyable; bind indexes start at 1.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  void bind(int i, std::int64_t v);
  void bind(int i, std::string_view text);
  void bind(int i, double v);
  void bind_null(int i);
  void bind(int i, std::optional<std::int64_t> v) { v ? bind(i, *v) : bind_null(i); }

  // Advances: true when a row is ready, false when done, or the error.
  SqlResult<bool> step();
  // Makes the statement ready to run again (bindings are kept).
  void reset();
  // Steps to completion, ignoring rows.
  SqlResult<void> run();

  // Column readers in the style of a typed row: the value, or a text saying
  // why the column cannot be read as that type (NULL, wrong type).
  bool is_null(int col) const;
  std::expected<std::int64_t, std::string> column_i64(int col) const;
  std::expected<std::optional<std::int64_t>, std::string> column_opt_i64(int col) const;
  std::expected<std::string, std::string> column_text(int col) const;
  // A REAL column, or an INTEGER one converted to double.
  std::expected<double, std::string> column_f64(int col) const;
  // A view into the row's text; valid until the next step. Fails on NULL or non-text.
  std::expected<std::string_view, std::string> column_text_view(int col) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

// The SQLITE_OPEN_* flags most callers combine, for code that does not
// include sqlite3.h (checked against it in sqlite.cpp).
inline constexpr int kOpenReadOnly = 0x1;
inline constexpr int kOpenReadWrite = 0x2;
inline constexpr int kOpenCreate = 0x4;
// Refuses to open a database whose final path component is a symbolic link.
inline constexpr int kOpenNoFollow = 0x01000000;

// The file name as SQLite should see it when URI names are enabled: a
// relative name gets "./" in front so that one like "file:x" is never taken
// as a URI; "", ":memory:" and names already starting with "/", "./" or "../"
// stay as they are. Pure; thread-safe.
std::string sqlite_file_name(std::string_view path);

class Connection {
 public:
  // Opens the file `path` with the given SQLITE_OPEN_* flags; the name goes
  // through sqlite_file_name first, so it is never taken for a URI. Every
  // connection gets foreign-key enforcement switched on (Debian's library
  // defaults to off).
  static SqlResult<std::unique_ptr<Connection>> open(const std::string& path, int flags);
  // Opens a "file:" URI as it is (SQLITE_OPEN_URI is added). Otherwise as open.
  static SqlResult<std::unique_ptr<Connection>> open_uri(const std::string& uri, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SqlResult<void> busy_timeout(int millis);
  // Runs one or more statements without results (a batch may hold BEGIN/COMMIT).
  SqlResult<void> execute_batch(const std::string& sql);
  // A statement from the per-connection cache, prepared on first use.
  SqlResult<Statement> prepare_cached(const std::string& sql);
  // A statement prepared for this call only.
  SqlResult<Statement> prepare(std::string_view sql);
  // Runs a query and reads the first column of its first row as text / i64.
  SqlResult<std::optional<std::string>> query_text(const std::string& sql);
  SqlResult<std::int64_t> query_i64(const std::string& sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // True while a transaction is open (not in autocommit mode).
  bool in_transaction() const;
  // The error of the statement that made SQLite roll back the open
  // transaction on its own (it does after a full disk, an I/O error or lack
  // of memory), once: later calls give nullopt until it happens again.
  std::optional<SqliteError> take_rollback_cause();
  // True while the open transaction holds a snapshot of the main database
  // (it has read from or written to it); a deferred one gets its snapshot at
  // its first read.
  bool holds_snapshot() const;
  // True when SQLite finds that the open main database file is no longer
  // the file at its path (renamed, removed or replaced); false when it
  // cannot tell.
  bool file_has_moved() const;
  sqlite3* raw() { return db_; }
  SqliteError last_error() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  // sqlite3_open_v2 of the name as given.
  static SqlResult<std::unique_ptr<Connection>> open_name(const std::string& name, int flags);
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  std::optional<SqliteError> rollback_cause_;
};

// The description of a primary result code ("database disk image is malformed").
std::string sqlite_code_text(int code);

}  // namespace tm_datastore
