/*
 * Wraps SQLite's C interface in connections and statements that hand SQLite failures back as
 * values. Both ways of opening meet in open_name, which sets up the handle; the connection then
 * gives out statements that are either finalized by their holder or kept in its cache. A statement
 * is bound, stepped, and read column by column while it stands on a row. Statements use the
 * connection they came from and must not outlive it. When SQLite ends a transaction by itself
 * during a step, the cause waits on the connection until take_rollback_cause fetches it.
 */
#include "tm_datastore/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

namespace tm_datastore {

namespace {

// The low byte of a result code is its primary code, so extended codes find their family name:
// 2067 (a unique constraint) & 0xff is 19, SQLITE_CONSTRAINT.
std::string_view code_name(int code) {
  switch (code & 0xff) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_UNKNOWN";
  }
}

// Call this before any other SQLite call on the same handle, which could replace the message. A
// null db is allowed, and the text then comes from rc alone.
SqliteError error_of(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc & 0xff;
  e.extended_code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg reports the last API call; when it is unrelated to rc
  // ("not an error"), the code's own description is the better text.
  if (msg && db && sqlite3_errcode(db) == rc)
    e.message = msg;
  else
    e.message = sqlite3_errstr(rc);
  return e;
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// The name is that of the primary code but the number is the extended one, as in
// "SQLITE_CONSTRAINT (code 2067): ...".
std::string SqliteError::diagnostic() const {
  return fmt::format("{} (code {}): {}", code_name(code), extended_code, message);
}

// Compares the primary code, so unique, foreign key, NOT NULL and other constraint failures all
// match.
bool SqliteError::is_constraint() const { return code == SQLITE_CONSTRAINT; }

std::string sqlite_code_text(int code) { return sqlite3_errstr(code); }

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_) {
  // The source must let go of the handle, or both destructors would reset or finalize the same
  // statement.
  o.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  // A cached handle belongs to the connection. The reset ends a read that would otherwise stay
  // open, and clearing the bindings keeps old values from reaching the next user of the same SQL.
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Parameters count from 1, while the column readers below count from 0.
void Statement::bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
void Statement::bind(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text need not live until the
  // step.
  sqlite3_bind_text64(stmt_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
void Statement::bind_null(int i) { sqlite3_bind_null(stmt_, i); }

// True means a row is ready to read, false that the statement has finished.
SqlResult<bool> Statement::step() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Autocommit is off while a transaction is open. The state is taken before the step because only
  // a change during a failed step shows a rollback by SQLite; a successful COMMIT also switches it
  // on, but returns at SQLITE_DONE.
  const bool in_transaction = sqlite3_get_autocommit(db) == 0;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError e = error_of(db, rc);
  // After some failures (a full disk, an I/O error) SQLite rolls the whole
  // transaction back on its own; whoever ends the transaction needs the cause.
  if (in_transaction && sqlite3_get_autocommit(db) != 0) conn_->rollback_cause_ = e;
  return std::unexpected(std::move(e));
}

// Makes the statement ready to run again; its bindings stay.
void Statement::reset() { sqlite3_reset(stmt_); }

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// The type is checked because SQLite would convert silently: NULL would read as 0 and the text
// "12abc" as 12. The index is checked first, as SQLite leaves the result for a bad column
// undefined.
std::expected<std::int64_t, std::string> Statement::column_i64(int col) const {
  if (col >= sqlite3_column_count(stmt_)) return std::unexpected(fmt::format("Invalid column index: {}", col));
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_INTEGER)
    return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                                       sqlite3_column_name(stmt_, col)));
  return sqlite3_column_int64(stmt_, col);
}

// A bad index skips the NULL test and gets its error from column_i64.
std::expected<std::optional<std::int64_t>, std::string> Statement::column_opt_i64(int col) const {
  if (col < sqlite3_column_count(stmt_) && is_null(col)) return std::optional<std::int64_t>{};
  auto v = column_i64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>{*v};
}

// The view points into SQLite's memory and ends with the next step, the reset or the end of the
// statement; column_text makes a copy that lasts.
std::expected<std::string_view, std::string> Statement::column_text_view(int col) const {
  if (col >= sqlite3_column_count(stmt_)) return std::unexpected(fmt::format("Invalid column index: {}", col));
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_TEXT)
    return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                                       sqlite3_column_name(stmt_, col)));
  // The text is fetched before its length, since fetching may convert it to UTF-8 and the byte
  // count must be that of the converted form.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::expected<std::string, std::string> Statement::column_text(int col) const {
  auto v = column_text_view(col);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

std::expected<double, std::string> Statement::column_f64(int col) const {
  if (col >= sqlite3_column_count(stmt_)) return std::unexpected(fmt::format("Invalid column index: {}", col));
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  // Integers are accepted as well, so 3 reads as 3.0; beyond 2^53 the result may be rounded.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), col,
                                     sqlite3_column_name(stmt_, col)));
}

// ---- Connection ----

static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY && kOpenReadWrite == SQLITE_OPEN_READWRITE &&
              kOpenCreate == SQLITE_OPEN_CREATE && kOpenNoFollow == SQLITE_OPEN_NOFOLLOW);

// With URI names enabled SQLite would parse a name like "file:x" as a URI; "./file:x" stays a
// plain relative path. An empty name and ":memory:" keep their special meaning, and absolute paths
// need no prefix.
std::string sqlite_file_name(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() == '/' || p == ":memory:" || p.starts_with("./") || p.starts_with("../")) return p;
  return "./" + p;
}

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  return open_name(sqlite_file_name(path), flags);
}

SqlResult<std::unique_ptr<Connection>> Connection::open_uri(const std::string& uri, int flags) {
  return open_name(uri, flags | SQLITE_OPEN_URI);
}

SqlResult<std::unique_ptr<Connection>> Connection::open_name(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. The message has to be read from it
    // before it is closed.
    SqliteError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> c(new Connection(db));
  // Foreign key enforcement is a setting of the connection, not of the file, so it is set at every
  // opening. A failure here closes the handle through c.
  if (auto r = c->execute_batch("PRAGMA foreign_keys=ON"); !r) return std::unexpected(r.error());
  return c;
}

Connection::~Connection() {
  // Cached statements go first: sqlite3_close_v2 keeps the database open for as long as a
  // statement on it remains.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

SqliteError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

SqlResult<void> Connection::busy_timeout(int millis) {
  int rc = sqlite3_busy_timeout(db_, millis);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

// Each statement is compiled only after the previous one ran, so a later one may use a table
// created earlier in the batch. The first failure stops the batch, and what ran before stays in
// effect unless the caller's transaction is rolled back.
SqlResult<void> Connection::execute_batch(const std::string& sql) {
  const char* tail = sql.c_str();
  while (tail && *tail) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, -1, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (!stmt) continue;  // whitespace or a comment
    Statement s(this, stmt, false);
    if (auto r = s.run(); !r) return std::unexpected(r.error());
  }
  return {};
}

// There is one compiled statement for each exact SQL text. Two Statement objects for the same text
// would share its position and bindings, so the first must be gone before the second is requested.
SqlResult<Statement> Connection::prepare_cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(this, it->second, true);
}

// Compiles the first statement in the text and ignores what follows it. Text with only blanks or
// comments compiles to no handle, which is reported as an error because the later calls need one.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
  return Statement(this, stmt, false);
}

// No row and a NULL both give an empty optional. There is no type check, so a number comes back as
// its text.
SqlResult<std::optional<std::string>> Connection::query_text(const std::string& sql) {
  auto s = prepare(sql);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || s->is_null(0)) return std::optional<std::string>{};
  const unsigned char* p = sqlite3_column_text(s->stmt_, 0);
  return std::optional<std::string>{std::string(reinterpret_cast<const char*>(p))};
}

// No row is an error here, but a NULL reads as 0, as for max() over an empty table.
SqlResult<std::int64_t> Connection::query_i64(const std::string& sql) {
  auto s = prepare(sql);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{SQLITE_NOTFOUND, SQLITE_NOTFOUND, "Query returned no rows"});
  return sqlite3_column_int64(s->stmt_, 0);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Counts the rows of the latest INSERT, UPDATE or DELETE, without those removed by foreign key
// actions or triggers.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Taking the cause clears it, so it is reported once.
std::optional<SqliteError> Connection::take_rollback_cause() { return std::exchange(rollback_cause_, std::nullopt); }

// BEGIN DEFERRED alone takes no snapshot; the first read does. Being in a transaction is therefore
// not enough, and a write transaction also counts.
bool Connection::holds_snapshot() const {
  return in_transaction() && sqlite3_txn_state(db_, "main") >= SQLITE_TXN_READ;
}

// If the file control is not supported, the file counts as not moved.
bool Connection::file_has_moved() const {
  int moved = 0;
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

}  // namespace tm_datastore
