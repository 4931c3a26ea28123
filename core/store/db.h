// Thin RAII layer over the SQLite C API: connections, cached prepared
// statements with bound parameters, rows decoded by column name, and
// transactions. SQL text is always a constant of the caller; values only
// ever travel as bound parameters.
// A Connection and everything made from it is used by one thread at a time
// (the pool hands each connection to one borrower); different connections
// may be used from different threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store::db {

// Database error texts have the form "error returned from database: (code: {n}) {message}"
// with SQLite's extended result code. These read that code back from an Error::Db.
std::optional<int> error_code(const Error& e);
// A UNIQUE or PRIMARY KEY constraint refused the write.
bool is_unique_violation(const Error& e);

struct OpenOptions {
  bool create = true;  // create the file (mode 0600) when it is missing
  bool read_only = false;
  bool wal = true;  // run "PRAGMA journal_mode = WAL" on open
  bool foreign_keys = true;
  int busy_timeout_ms = 5000;
  int cache_size_kib = 0;  // "PRAGMA cache_size" in KiB when above 0, else SQLite's 2 MiB
  // "PRAGMA temp_store = MEMORY": the statement journal of each write inside a transaction (a
  // copy of every page the statement first changes, which an insert into a table with many
  // indexes, foreign keys and triggers needs) stays in memory instead of a temporary file.
  bool temp_store_memory = false;
  // "PRAGMA page_size" when above 0, before the journal mode: it sizes a file that holds no page
  // yet; a file with pages keeps its own size (WAL mode never changes it).
  int new_page_size = 0;
  // "PRAGMA journal_size_limit" in bytes when 0 or above: how much of the write-ahead log file a
  // writer keeps when it starts the log over; SQLite keeps the largest size the log ever had.
  std::int64_t journal_size_limit = -1;
  // For a file from outside (a backup's database): the defensive flag and
  // trusted_schema off, set before the schema is first read, so its triggers
  // and views cannot call functions with side effects or corrupt the file.
  bool untrusted = false;
};

enum class TxMode { Deferred, Immediate };

class Statement;
class Row;

class Connection {
 public:
  // Opens the file at `path` as a plain path (never as a URI; ":memory:" is a private
  // in-memory database) and runs the journal-mode and foreign-key pragmas. Fails with Db
  // ("error returned from database: (code: n) ...") when the file cannot be opened, is
  // not a database, or a pragma fails; an existing file is not modified on failure.
  static Result<Connection> open(const std::string& path, const OpenOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters (pragmas, transaction control, fixed
  // migration scripts). Fails with Db; statements before the failing one stay done.
  Result<void> exec_script(std::string_view sql);

  // A prepared statement for `sql`, taken from this connection's cache of up to 100
  // statements when present. Fails with Db on a syntax or schema error. The Statement
  // must not outlive the connection.
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True between BEGIN and COMMIT/ROLLBACK.
  bool in_transaction() const;
  std::size_t cached_statement_count() const;
  // False once the file this connection opened was deleted or replaced at its path: its
  // statements would then read and write the orphaned old file.
  bool is_file_unmoved() const;

  // Leaves copying the write-ahead log back into the database file to the caller: a commit that
  // leaves `wanted` pages or more in the log calls `on_wanted` on the committing thread, which
  // must only pass the word on (not use this connection). A commit that leaves `forced` pages or
  // more still copies them back itself, so a log that nobody copies cannot grow without end. Both
  // count pages of 4 KiB, so a file with larger pages copies back at the same size of log.
  void defer_checkpoints(std::function<void()> on_wanted, int wanted, int forced);
  // Copies the log back as far as open reads allow, waiting for no lock. When the log file is
  // then larger than `truncate_above` bytes and every page of it was copied, empties it, again
  // waiting for no lock (it stays as it is when a reader or a writer is busy). Fails with Db.
  Result<void> checkpoint(std::optional<std::int64_t> truncate_above = std::nullopt);
  // Bytes of this connection's write-ahead log file (0 when there is none).
  std::int64_t log_file_bytes() const;

  // Escape hatch for callers that need a SQLite feature this layer does not wrap
  // (backup API, tests). Keep its use rare.
  sqlite3* raw() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A value bound by parameter name (":id"), for the helpers below.
template <class T>
struct Named {
  std::string_view name;
  const T& value;
};
template <class T>
Named<T> named(std::string_view name, const T& value) {
  return {name, value};
}

// Text that SQLite reads where it lies instead of copying it: it must stay unchanged until the
// statement is bound again, reset past its run or dropped. For values of megabytes, whose copy
// would double what a write holds.
struct LentText {
  std::string_view text;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsNamed : std::false_type {};
template <class T>
struct IsNamed<Named<T>> : std::true_type {};
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};
// SQLite's fundamental storage types (checked against sqlite3.h in db.cpp).
inline constexpr int kInteger = 1;
inline constexpr int kFloat = 2;
inline constexpr int kText = 3;
inline constexpr int kBlob = 4;
inline constexpr int kNull = 5;
}  // namespace detail

// The current row of a stepped Statement. Valid until the next step or reset.
class Row {
 public:
  // Decodes the named column. Supported: integral types (INTEGER, range-checked), bool
  // (INTEGER: 0 false, anything else true), double (REAL or INTEGER), std::string (TEXT),
  // std::vector<std::uint8_t> (BLOB), and std::optional of these (NULL gives nullopt).
  // Fails with Db on a missing column, NULL for a non-optional, or another storage type.
  template <class T>
  Result<T> get(std::string_view column) const {
    int index = TRY(index_of(column));
    return get_at<T>(index);
  }
  // The same by 0-based column position (for single-value queries such as COUNT(*)).
  template <class T>
  Result<T> get_at(int index) const;

  int column_count() const;
  std::string_view column_name(int index) const;
  bool has_column(std::string_view column) const;

 private:
  friend class Statement;
  explicit Row(Statement* statement) : statement_(statement) {}
  Result<int> index_of(std::string_view column) const;
  int storage_type(int index) const;  // detail::kInteger … kNull, or -1 when out of range
  std::int64_t int64_at(int index) const;
  double double_at(int index) const;
  std::string text_at(int index) const;
  std::vector<std::uint8_t> blob_at(int index) const;
  Error decode_error(int index, std::string_view wanted) const;

  Statement* statement_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();  // resets and hands the statement back to its connection's cache

  // Binds parameter `index` (1-based) or the parameter named `name` (":id"; a bare "id"
  // is looked up as ":id"). Accepts integral types and bool, floating point, text
  // (std::string, std::string_view, const char*; LentText uncopied), blobs (anything convertible to
  // std::span<const std::uint8_t>), std::nullopt and std::optional of these. Fails
  // with Db on an unknown index or name.
  template <class T>
  Result<void> bind(int index, const T& value);
  template <class T>
  Result<void> bind(std::string_view name, const T& value) {
    int index = TRY(parameter_index(name));
    return bind(index, value);
  }
  // Binds the arguments to parameters 1..n; a Named argument binds by name instead.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    (void)index;
    Result<void> result;
    ((result.ok() ? (void)(result = bind_next(++index, args)) : (void)0), ...);
    return result;
  }

  // Advances: true when a row is available through row(), false when done. Fails with
  // Db (the statement is then reset on the next step).
  Result<bool> step();
  // Steps to the end, skipping any rows; returns the number of rows changed.
  Result<std::int64_t> run();
  Row row() { return Row(this); }
  // Makes the statement ready to run again; bindings are kept.
  void reset();

 private:
  friend class Connection;
  friend class Row;
  Statement(Connection::Impl* owner, sqlite3_stmt* stmt, std::string sql)
      : owner_(owner), stmt_(stmt), sql_(std::move(sql)) {}

  template <class T>
  Result<void> bind_next(int index, const T& value) {
    if constexpr (detail::IsNamed<T>::value)
      return bind(value.name, value.value);
    else
      return bind(index, value);
  }
  Result<int> parameter_index(std::string_view name) const;
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value, bool copy = true);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  Result<void> bind_null(int index);
  Result<int> column_index(std::string_view column);

  Connection::Impl* owner_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  // Column names of the current run, filled on first lookup: a re-prepare after a
  // schema change may alter the columns of "SELECT *".
  std::vector<std::string> columns_;
  bool mid_run_ = false;  // a step has returned a row and the run has not ended
};

// Commits on the connection skip the disk sync ("PRAGMA synchronous = NORMAL") until
// destruction, which puts the connection's own level back. For writes whose loss to a power
// cut only repeats work: a later synced commit or a checkpoint makes them durable with it, and
// under WAL a lost commit takes every later one with it. Enter outside a transaction.
class RelaxedSync {
 public:
  // Fails with Db and leaves the level unchanged.
  static Result<RelaxedSync> enter(Connection& conn);
  RelaxedSync(RelaxedSync&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), level_(other.level_) {}
  RelaxedSync& operator=(RelaxedSync&&) = delete;
  RelaxedSync(const RelaxedSync&) = delete;
  ~RelaxedSync();

 private:
  RelaxedSync(Connection* conn, std::int64_t level) : conn_(conn), level_(level) {}
  Connection* conn_;
  std::int64_t level_;
};

// The connection's page cache holds at most `kib` KiB until destruction, which puts its own
// size back; shrinking frees the pages above the limit at once. For work that passes through
// many pages once (building the full-text index), which would otherwise keep a full cache of
// them for the connection's next borrower. Enter outside a transaction.
class SmallCache {
 public:
  // Fails with Db and leaves the size unchanged.
  static Result<SmallCache> enter(Connection& conn, int kib);
  SmallCache(SmallCache&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), size_(other.size_) {}
  SmallCache& operator=(SmallCache&&) = delete;
  SmallCache(const SmallCache&) = delete;
  ~SmallCache();

 private:
  SmallCache(Connection* conn, std::int64_t size) : conn_(conn), size_(size) {}
  Connection* conn_;
  std::int64_t size_;  // as "PRAGMA cache_size" gives it: pages, or KiB when negative
};

// The connection fires no trigger until destruction, which turns them on again. Statements
// prepared before either change are prepared again at their next step. For writes that the
// caller has shown no trigger would act on, which then need no statement journal: a trigger
// makes every statement that may fail halfway copy each page it first touches into one.
class TriggersOff {
 public:
  // Fails with Db and leaves the triggers on.
  static Result<TriggersOff> enter(Connection& conn);
  TriggersOff(TriggersOff&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  TriggersOff& operator=(TriggersOff&&) = delete;
  TriggersOff(const TriggersOff&) = delete;
  ~TriggersOff();

 private:
  explicit TriggersOff(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Begins a transaction on construction, rolls it back on destruction unless committed.
class Transaction {
 public:
  // "BEGIN" or "BEGIN IMMEDIATE" (takes the write lock now, waiting up to the busy
  // time-out). Fails with Db.
  static Result<Transaction> begin(Connection& conn, TxMode mode = TxMode::Deferred);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Fails with Db; the transaction then stays open and is rolled back on destruction.
  Result<void> commit();
  Connection& connection() const { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or moved from
};

// ---- One-call helpers. Binds are positional (1..n) unless wrapped in db::named. ----

// Runs a statement to the end; returns the number of rows changed. Fails with Db.
template <class... Args>
Result<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... binds) {
  Statement stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_all(binds...));
  return stmt.run();
}

// Every row decoded by `decode` (Result<T>(const Row&)). The first row that fails to
// decode fails the whole query with its Error.
template <class Decode, class... Args>
auto query_all(Connection& conn, std::string_view sql, Decode&& decode, const Args&... binds)
    -> Result<std::vector<
        typename detail::ResultValue<std::invoke_result_t<Decode&, const Row&>>::type>> {
  using T = typename detail::ResultValue<std::invoke_result_t<Decode&, const Row&>>::type;
  Statement stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_all(binds...));
  std::vector<T> out;
  while (TRY(stmt.step())) {
    Row row = stmt.row();
    out.push_back(TRY(decode(static_cast<const Row&>(row))));
  }
  return out;
}

// The first row decoded, or nullopt when the query returns none.
template <class Decode, class... Args>
auto query_one(Connection& conn, std::string_view sql, Decode&& decode, const Args&... binds)
    -> Result<std::optional<
        typename detail::ResultValue<std::invoke_result_t<Decode&, const Row&>>::type>> {
  using T = typename detail::ResultValue<std::invoke_result_t<Decode&, const Row&>>::type;
  Statement stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_all(binds...));
  if (!TRY(stmt.step())) return std::optional<T>();
  Row row = stmt.row();
  return std::optional<T>(TRY(decode(static_cast<const Row&>(row))));
}

// The first column of the first row (COUNT(*), "... RETURNING id"). Fails with Db when
// there is no row or the value does not decode as T.
Error no_rows_error();
template <class T, class... Args>
Result<T> query_value(Connection& conn, std::string_view sql, const Args&... binds) {
  Statement stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind_all(binds...));
  if (!TRY(stmt.step())) return no_rows_error();
  return stmt.row().get_at<T>(0);
}

// A decoder for one named column, for query_all/query_one.
template <class T>
auto column(std::string_view name) {
  return [name](const Row& row) { return row.get<T>(name); };
}

// ---- Template definitions ----

template <class T>
Result<void> Statement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_integral_v<T>) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, LentText>) {
    return bind_text(index, value.text, false);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(!sizeof(T), "no SQLite binding for this type");
  }
}

template <class T>
Result<T> Row::get_at(int index) const {
  if constexpr (detail::IsOptional<T>::value) {
    int type = storage_type(index);
    if (type < 0) return decode_error(index, "a column");
    if (type == detail::kNull) return T();
    return T(TRY(get_at<typename T::value_type>(index)));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (storage_type(index) != detail::kInteger) return decode_error(index, "INTEGER");
    return int64_at(index) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    if (storage_type(index) != detail::kInteger) return decode_error(index, "INTEGER");
    std::int64_t v = int64_at(index);
    if constexpr (!std::is_same_v<T, std::int64_t>) {
      if (!std::in_range<T>(v)) return decode_error(index, "an INTEGER in range");
    }
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    int type = storage_type(index);
    if (type != detail::kFloat && type != detail::kInteger) return decode_error(index, "REAL");
    return double_at(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (storage_type(index) != detail::kText) return decode_error(index, "TEXT");
    return text_at(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (storage_type(index) != detail::kBlob) return decode_error(index, "BLOB");
    return blob_at(index);
  } else {
    static_assert(!sizeof(T), "no SQLite decoding for this type");
  }
}

}  // namespace store::db
