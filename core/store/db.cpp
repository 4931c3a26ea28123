/*
 * Wraps SQLite connections, statements, rows and scoped settings behind Result-returning calls.
 * Text goes from Connection::prepare, which takes an idle statement from a per-connection cache or
 * compiles one, through binding and stepping to Row reads, and the Statement destructor puts the
 * handle back in the cache. A Statement holds a raw pointer to the connection's Impl, so it has to
 * end before the connection does. Connections are opened without SQLite's own mutex, so one
 * connection must not be used by two threads at once. Commits can hand the copying of the
 * write-ahead log to a callback, and the guards at the end undo their change when they leave
 * scope.
 */
#include "core/store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace store::db {

// Row::storage_type passes SQLite's type number through unchanged, so code comparing it with the
// detail constants depends on these being equal.
static_assert(detail::kInteger == SQLITE_INTEGER && detail::kFloat == SQLITE_FLOAT &&
              detail::kText == SQLITE_TEXT && detail::kBlob == SQLITE_BLOB &&
              detail::kNull == SQLITE_NULL);

namespace {

constexpr std::string_view kDbPrefix = "error returned from database: (code: ";
constexpr std::size_t kStatementCacheSize = 100;

// Keeps the number twice: in the text for people and as the error's own code, which error_code and
// is_unique_violation read.
Error make_db_error(int code, std::string_view message) {
  std::string text(kDbPrefix);
  text += std::to_string(code);
  text += ") ";
  text += message;
  return Error::db(std::move(text)).with_sqlite_code(code);
}

// The connection's own error state when it matches `rc`; otherwise rc's generic text
// (some API misuse paths return a code without recording it on the connection).
Error db_error(sqlite3* db, int rc) {
  // Only the low byte is compared, because the connection may hold an extended code where rc is a
  // primary one: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff))
    return make_db_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  return make_db_error(rc, sqlite3_errstr(rc));
}

// Semicolons count as blank, so "SELECT 1; ;" still passes in prepare as one statement.
bool only_blank(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// Falls through to "nothing" for the -1 that Row::storage_type gives for a column out of range.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
  }
  return "nothing";
}

}  // namespace

// A code of 0 is SQLITE_OK and so can't describe a failure; it is read as a Db error that carries
// no SQLite code.
std::optional<int> error_code(const Error& e) {
  if (!e.is_db() || e.sqlite_code() == 0) return std::nullopt;
  return e.sqlite_code();
}

// Compares extended codes, which the connection reports because open turns them on; a plain
// SQLITE_CONSTRAINT, or a foreign key or NOT NULL failure, gives false.
bool is_unique_violation(const Error& e) {
  std::optional<int> code = error_code(e);
  return code && (*code == SQLITE_CONSTRAINT_UNIQUE || *code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

Error no_rows_error() {
  return Error::db("no rows returned by a query that expected to return at least one row");
}

// ---- Connection ----

struct Connection::Impl {
  sqlite3* db = nullptr;
  // Set by defer_checkpoints.
  std::function<void()> on_checkpoint_wanted;
  int checkpoint_wanted_pages = 0;
  int checkpoint_forced_pages = 0;
  int log_page_units = 1;  // 4 KiB pages in one page of the file
  int busy_timeout_ms = 0;
  int log_frames_seen = 0;  // frames in the log after this connection's last commit
  // Most recently returned first; one idle statement per SQL text.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru;
  // Holds the same entries as lru, keyed by text. List iterators stay valid while other entries
  // come and go, so take and give_back must only keep the two in step.
  std::unordered_map<std::string, decltype(lru)::iterator> by_sql;

  // The idle statements are finalized first, since sqlite3_close_v2 puts off the real close while
  // any statement of the connection is left.
  ~Impl() {
    for (auto& entry : lru) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db);
  }

  // Removes the statement from the cache while it is out, so two users of the same text never
  // share one cursor; the second gets null and prepare compiles a twin.
  sqlite3_stmt* take(const std::string& sql) {
    auto it = by_sql.find(sql);
    if (it == by_sql.end()) return nullptr;
    sqlite3_stmt* stmt = it->second->second;
    lru.erase(it->second);
    by_sql.erase(it);
    return stmt;
  }

  void give_back(std::string sql, sqlite3_stmt* stmt) {
    if (by_sql.count(sql) != 0) {  // a twin was prepared while this one was out
      sqlite3_finalize(stmt);
      return;
    }
    lru.emplace_front(std::move(sql), stmt);
    by_sql.emplace(lru.front().first, lru.begin());
    // The new entry is counted before the check, so the 101st idle statement pushes out the one
    // returned longest ago. The map entry goes before pop_back because its key is read from that
    // list node.
    if (lru.size() > kStatementCacheSize) {
      sqlite3_finalize(lru.back().second);
      by_sql.erase(lru.back().first);
      lru.pop_back();
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  // The library is built with URI names on; a leading "./" keeps "file:..." a plain path.
  std::string file = path.starts_with("file:") ? "./" + path : path;
  bool in_memory = file == ":memory:" || file.empty();
  if (options.create && !options.read_only && !in_memory) {
    // Create the file ourselves so that it is private from its first byte; an existing
    // file is left alone (O_EXCL), and any other failure is SQLite's to report.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  auto impl = std::make_unique<Impl>();
  int rc = sqlite3_open_v2(file.c_str(), &impl->db, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails; it holds the message, and Impl's
  // destructor closes it. The handle is null only when it could not be allocated.
  if (rc != SQLITE_OK) {
    if (impl->db == nullptr) return make_db_error(rc, sqlite3_errstr(rc));
    return db_error(impl->db, rc);
  }
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, options.busy_timeout_ms);
  impl->busy_timeout_ms = options.busy_timeout_ms;
  // Done before the first SQL statement touches the file. Each switch's resulting value is read
  // back, so a switch that did not take effect refuses the connection too.
  if (options.untrusted) {
    int set = 0;
    if (sqlite3_db_config(impl->db, SQLITE_DBCONFIG_DEFENSIVE, 1, &set) != SQLITE_OK || set != 1 ||
        sqlite3_db_config(impl->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &set) != SQLITE_OK ||
        set != 0)
      return make_db_error(SQLITE_ERROR, "cannot harden the connection for an untrusted file");
  }

  Connection conn(std::move(impl));
  if (options.new_page_size > 0) {
    TRY(conn.exec_script("PRAGMA page_size = " + std::to_string(options.new_page_size)));
  }
  if (options.wal) TRY(conn.exec_script("PRAGMA journal_mode = WAL"));
  if (options.foreign_keys) TRY(conn.exec_script("PRAGMA foreign_keys = ON"));
  if (options.cache_size_kib > 0) {
    TRY(conn.exec_script("PRAGMA cache_size = -" + std::to_string(options.cache_size_kib)));
  }
  if (options.temp_store_memory) TRY(conn.exec_script("PRAGMA temp_store = MEMORY"));
  if (options.journal_size_limit >= 0) {
    TRY(conn.exec_script("PRAGMA journal_size_limit = " +
                         std::to_string(options.journal_size_limit)));
  }
  return conn;
}

// Runs the statements one after another and drops their rows. It stops at the first failure, and
// what ran before stays in effect unless a surrounding transaction is rolled back.
Result<void> Connection::exec_script(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(impl_->db, tail, static_cast<int>(end - tail), &stmt, &tail);
    if (rc != SQLITE_OK) return db_error(impl_->db, rc);
    if (stmt == nullptr) continue;  // only blanks or comments were left
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    // Finalizing after a failed step reports the same failure again, so the connection's error
    // state still fits rc when db_error reads it below.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return db_error(impl_->db, rc);
  }
  return error::ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  std::string text(sql);
  // The cache key is the exact text, so a difference of one space compiles a new statement. A
  // cached one already passed the checks below.
  if (sqlite3_stmt* cached = impl_->take(text))
    return Statement(impl_.get(), cached, std::move(text));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(impl_->db, text.data(), static_cast<int>(text.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return db_error(impl_->db, rc);
  if (stmt == nullptr) return Error::db("prepare: the SQL text holds no statement");
  // tail points into text's buffer, so this check has to come before text is moved into the
  // Statement.
  if (!only_blank(tail, text.data() + text.size())) {
    sqlite3_finalize(stmt);
    return Error::db("prepare: the SQL text holds more than one statement");
  }
  return Statement(impl_.get(), stmt, std::move(text));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(impl_->db); }
std::int64_t Connection::changes() const { return sqlite3_changes64(impl_->db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }
// Counts idle statements only; those held by a live Statement are not in the list.
std::size_t Connection::cached_statement_count() const { return impl_->lru.size(); }

bool Connection::is_file_unmoved() const {
  int moved = 0;
  int rc = sqlite3_file_control(impl_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc == SQLITE_NOTFOUND) return true;  // an in-memory database has no file to lose
  return rc == SQLITE_OK && moved == 0;
}
sqlite3* Connection::raw() const { return impl_->db; }

namespace {

constexpr std::int64_t kLogUnitBytes = 4096;

// SQLite calls this after each commit in place of its own copy-back past 1,000 pages.
int after_wal_commit(void* arg, sqlite3* db, const char* name, int frames) {
  auto* impl = static_cast<Connection::Impl*>(arg);
  // Brings the frame count to 4 KiB units so that the thresholds mean the same amount of data for
  // any larger page size: 300 frames of 16 KiB pages are 300 * 4 = 1200 units.
  const std::int64_t pages = std::int64_t{frames} * impl->log_page_units;
  // What the log held at this connection's last commit (0 once the log started over).
  const int before = frames >= impl->log_frames_seen ? impl->log_frames_seen : 0;
  impl->log_frames_seen = frames;
  const std::int64_t own = std::int64_t{frames - before} * impl->log_page_units;
  // One large commit (a bulk mark) is left to the pool's thread too: the log grew by that one
  // write, not by many that nobody copied, and copying it back here would double the call's time.
  if (pages >= impl->checkpoint_forced_pages && own < impl->checkpoint_forced_pages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // The file keeps the size of this log until someone empties it.
    impl->on_checkpoint_wanted();
  } else if (pages >= impl->checkpoint_wanted_pages) {
    impl->on_checkpoint_wanted();
  }
  // The commit has already happened, and another code would make its statement report a failure,
  // so the result of the copying is not passed on.
  return SQLITE_OK;
}

}  // namespace

// Installing the hook replaces SQLite's automatic checkpoint. The hook keeps a pointer to Impl,
// which stays put on the heap when the Connection is moved. The callback runs on the committing
// thread, inside the commit.
void Connection::defer_checkpoints(std::function<void()> on_wanted, int wanted, int forced) {
  impl_->on_checkpoint_wanted = std::move(on_wanted);
  impl_->checkpoint_wanted_pages = wanted;
  impl_->checkpoint_forced_pages = forced;
  const std::int64_t page_size =
      query_value<std::int64_t>(*this, "PRAGMA page_size").value_or(kLogUnitBytes);
  // Pages of 8192 bytes give 2 units; pages of 1024 bytes would give 0 and are raised to 1.
  impl_->log_page_units = static_cast<int>(std::max<std::int64_t>(1, page_size / kLogUnitBytes));
  sqlite3_wal_hook(impl_->db, after_wal_commit, impl_.get());
}

Result<void> Connection::checkpoint(std::optional<std::int64_t> truncate_above) {
  int log_frames = 0;
  int copied_frames = 0;
  int rc = sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                     &copied_frames);
  if (rc != SQLITE_OK) return db_error(impl_->db, rc);
  // Fewer copied frames than logged ones means a reader still needs the rest, so the log can't be
  // emptied yet. A log file no larger than the limit is left as it is.
  if (!truncate_above || copied_frames < log_frames || log_file_bytes() <= *truncate_above)
    return error::ok();
  // Emptying the log takes the write lock and waits for readers: without a wait it gives way to
  // any of them, and the next writer still cuts the file to the journal size limit.
  sqlite3_busy_timeout(impl_->db, 0);
  rc = sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // Restored before rc is looked at, so that each way out leaves the connection with its normal
  // wait.
  sqlite3_busy_timeout(impl_->db, impl_->busy_timeout_ms);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return db_error(impl_->db, rc);
  return error::ok();
}

// Gives 0 when the database has no file name or its log file can't be examined, which checkpoint
// takes as nothing to shrink.
std::int64_t Connection::log_file_bytes() const {
  const char* name = sqlite3_db_filename(impl_->db, "main");
  if (name == nullptr || *name == '\0') return 0;
  struct stat st {};
  if (::stat((std::string(name) + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      columns_(std::move(other.columns_)),
      mid_run_(other.mid_run_) {}

// Resetting ends the run and frees its locks but keeps the bindings. They are cleared as well, so
// the next user of this text doesn't inherit old values or pointers from bind_text without copy. A
// moved-from Statement has nothing to return.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  owner_->give_back(std::move(sql_), stmt_);
}

// SQLite's names include their prefix, so a bare "id" finds nothing at first and is tried again as
// ":id".
Result<int> Statement::parameter_index(std::string_view name) const {
  std::string key(name);
  int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0 && !key.empty() && key[0] != ':' && key[0] != '@' && key[0] != '$')
    index = sqlite3_bind_parameter_index(stmt_, (":" + key).c_str());
  if (index == 0) return Error::db("no parameter named " + key);
  return index;
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return db_error(sqlite3_db_handle(stmt_), rc);
  return error::ok();
}

Result<void> Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return db_error(sqlite3_db_handle(stmt_), rc);
  return error::ok();
}

// Without copy SQLite keeps only the pointer, so the caller must leave the bytes alive and
// unchanged until the parameter is bound again or the Statement ends.
Result<void> Statement::bind_text(int index, std::string_view value, bool copy) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                               copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return db_error(sqlite3_db_handle(stmt_), rc);
  return error::ok();
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null data pointer would bind NULL; an empty blob must stay a blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return db_error(sqlite3_db_handle(stmt_), rc);
  return error::ok();
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return db_error(sqlite3_db_handle(stmt_), rc);
  return error::ok();
}

// Returns true while there is a row to read and false at the end.
Result<bool> Statement::step() {
  // The first step of a run may recompile the statement after a schema change, so column positions
  // remembered from an earlier run are dropped.
  if (!mid_run_) columns_.clear();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    mid_run_ = true;
    return true;
  }
  mid_run_ = false;
  if (rc == SQLITE_DONE) return false;
  // The error is read first; the reset then ends the failed run so that the statement can be used
  // again.
  Error e = db_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return e;
}

Result<std::int64_t> Statement::run() {
  while (TRY(step())) {
  }
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after any other statement it is
  // still the count of the last such one.
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// Keeps the bound values, so a loop only needs to bind again what changes.
void Statement::reset() {
  sqlite3_reset(stmt_);
  mid_run_ = false;
  columns_.clear();
}

// Collects the names on the first lookup and searches them in order for the rest of the run. The
// comparison is case-sensitive, and of two columns with the same name the first wins.
Result<int> Statement::column_index(std::string_view column) {
  if (columns_.empty()) {
    int n = sqlite3_column_count(stmt_);
    columns_.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      columns_.emplace_back(name != nullptr ? name : "");
    }
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == column) return static_cast<int>(i);
  }
  return Error::db("no column found for name: " + std::string(column));
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(statement_->stmt_); }

std::string_view Row::column_name(int index) const {
  const char* name = sqlite3_column_name(statement_->stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Row::has_column(std::string_view column) const {
  return statement_->column_index(column).ok();
}

Result<int> Row::index_of(std::string_view column) const {
  return statement_->column_index(column);
}

// Ask for the type before reading the value: a read such as text_at may convert the column, and
// its type is undefined after that.
int Row::storage_type(int index) const {
  if (index < 0 || index >= column_count()) return -1;
  return sqlite3_column_type(statement_->stmt_, index);
}

// SQLite converts without failing: NULL reads as 0 and the text "12abc" as 12. A caller that needs
// a true integer has to check storage_type first.
std::int64_t Row::int64_at(int index) const {
  return sqlite3_column_int64(statement_->stmt_, index);
}

double Row::double_at(int index) const { return sqlite3_column_double(statement_->stmt_, index); }

std::string Row::text_at(int index) const {
  // The text is fetched before its size because the fetch may convert the value and change its
  // length. Using the size keeps zero bytes inside the text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_->stmt_, index));
  int size = sqlite3_column_bytes(statement_->stmt_, index);
  return text != nullptr ? std::string(text, size) : std::string();
}

std::vector<std::uint8_t> Row::blob_at(int index) const {
  const auto* data =
      static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_->stmt_, index));
  int size = sqlite3_column_bytes(statement_->stmt_, index);
  // SQLite gives a null pointer for an empty blob as well as for NULL, so both come back as an
  // empty vector.
  return data != nullptr ? std::vector<std::uint8_t>(data, data + size)
                         : std::vector<std::uint8_t>();
}

// Produces, for instance: error occurred while decoding column "read": expected INTEGER, found
// TEXT.
Error Row::decode_error(int index, std::string_view wanted) const {
  if (index < 0 || index >= column_count())
    return Error::db("no column at index " + std::to_string(index));
  std::string text = "error occurred while decoding column \"";
  text += column_name(index);
  text += "\": expected ";
  text += wanted;
  text += ", found ";
  text += type_name(storage_type(index));
  return Error::db(std::move(text));
}

// ---- Transaction ----

Result<RelaxedSync> RelaxedSync::enter(Connection& conn) {
  // The level comes back as a number, 2 for FULL, and the destructor writes that number back.
  // SQLite refuses to change it inside a transaction, so the guard has to be entered before one
  // begins and outlive it.
  const std::int64_t level = TRY(query_value<std::int64_t>(conn, "PRAGMA synchronous"));
  TRY(conn.exec_script("PRAGMA synchronous = NORMAL"));
  return RelaxedSync(&conn, level);
}

RelaxedSync::~RelaxedSync() {
  if (conn_ != nullptr) (void)conn_->exec_script("PRAGMA synchronous = " + std::to_string(level_));
}

Result<SmallCache> SmallCache::enter(Connection& conn, int kib) {
  // The sign tells KiB from pages, so the old value is kept and restored as it is: -2000 goes back
  // as -2000.
  const std::int64_t size = TRY(query_value<std::int64_t>(conn, "PRAGMA cache_size"));
  TRY(conn.exec_script("PRAGMA cache_size = -" + std::to_string(kib)));
  return SmallCache(&conn, size);
}

SmallCache::~SmallCache() {
  if (conn_ != nullptr) (void)conn_->exec_script("PRAGMA cache_size = " + std::to_string(size_));
}

namespace {

Result<void> set_triggers(Connection& conn, bool on) {
  // Starts as the opposite of what is wanted, so the check below passes only if SQLite really
  // wrote the new state.
  int now_on = on ? 0 : 1;
  if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now_on) !=
          SQLITE_OK ||
      now_on != (on ? 1 : 0))
    return Error::db(on ? "cannot turn the triggers on" : "cannot turn the triggers off");
  return error::ok();
}

}  // namespace

// The earlier state is not remembered: the destructor turns triggers on in any case, so when two
// guards overlap, the first to end switches them on for both.
Result<TriggersOff> TriggersOff::enter(Connection& conn) {
  TRY(set_triggers(conn, false));
  return TriggersOff(&conn);
}

TriggersOff::~TriggersOff() {
  // Flag options of a valid connection do not fail.
  if (conn_ != nullptr) (void)set_triggers(*conn_, true);
}

Result<Transaction> Transaction::begin(Connection& conn, TxMode mode) {
  // Immediate takes the write lock now, so waiting for another writer happens here and not at the
  // first write. A plain BEGIN takes no lock until the first statement needs one.
  TRY(conn.exec_script(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself (for example on SQLITE_FULL).
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec_script("ROLLBACK");
}

Result<void> Transaction::commit() {
  // If COMMIT fails, for example with SQLITE_BUSY, conn_ stays set and the destructor rolls the
  // transaction back.
  TRY(conn_->exec_script("COMMIT"));
  conn_ = nullptr;
  return error::ok();
}

}  // namespace store::db
