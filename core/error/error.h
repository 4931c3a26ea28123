// The one failure value of the core library and its user-facing text.
// Every core operation returns Result<T>; commands turn an Error into text
// with error::error_message only at the command boundary. Values are plain
// data: safe to move between threads, never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace error {

// Order matters: it is the order of the failure families in the debug form.
enum class Kind {
  Db,
  Migrate,
  Net,
  HttpStatus,
  FeedParse,
  FeedDiscovery,
  Io,
  Url,
  FeedExists,
  FolderExists,
  InvalidFolder,
  Json,
  NotFound,
  InvalidRule,
  InvalidParseMode,
  Fulltext,
  InvalidExportFormat,
  Zip,
  InvalidBackup,
  Ai,
  Wemp,
  Ebook,
  InvalidMark,
  Account,
  SystemFeed,
  UiUpdate,
};

// A finer cause inside a family, for the few failures a caller tells apart
// where neither the family nor a system code does. Kept through wraps that
// retell their cause (caused_by).
enum class Reason : std::uint8_t {
  None,
  // The process runner could not start the program (not found, not executable).
  NotStarted,
  // A relative URL was parsed without a base to resolve it against.
  NoBase,
  // An interface-update refusal already in both languages: shown without a lead.
  Paired,
};

// Position of a JSON failure in the text it was read from, both 1-based.
struct JsonPosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

class Error {
 public:
  // One factory per family. Lower-component errors (Db, Migrate, Net,
  // FeedParse, Io, Url, Zip) carry that component's own message.
  static Error db(std::string message) { return Error(Kind::Db, std::move(message)); }
  static Error migrate(std::string message) { return Error(Kind::Migrate, std::move(message)); }
  static Error net(std::string message) { return Error(Kind::Net, std::move(message)); }
  static Error http_status(std::uint16_t status);
  static Error feed_parse(std::string message) {
    return Error(Kind::FeedParse, std::move(message));
  }
  static Error feed_discovery() { return Error(Kind::FeedDiscovery, {}); }
  static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
  // An I/O failure from errno: "{what}: {strerror}", carrying `errnum`.
  static Error io_errno(std::string_view what, int errnum);
  static Error url(std::string message) { return Error(Kind::Url, std::move(message)); }
  static Error feed_exists(std::string url) { return Error(Kind::FeedExists, std::move(url)); }
  static Error folder_exists(std::string name) {
    return Error(Kind::FolderExists, std::move(name));
  }
  static Error invalid_folder(std::string text) {
    return Error(Kind::InvalidFolder, std::move(text));
  }
  static Error json(std::string message, std::optional<JsonPosition> position = std::nullopt);
  static Error not_found(std::string text) { return Error(Kind::NotFound, std::move(text)); }
  static Error invalid_rule(std::string text) { return Error(Kind::InvalidRule, std::move(text)); }
  static Error invalid_parse_mode(std::string text) {
    return Error(Kind::InvalidParseMode, std::move(text));
  }
  static Error fulltext(std::string text) { return Error(Kind::Fulltext, std::move(text)); }
  static Error invalid_export_format(std::string text) {
    return Error(Kind::InvalidExportFormat, std::move(text));
  }
  static Error zip(std::string message) { return Error(Kind::Zip, std::move(message)); }
  static Error invalid_backup(std::string text) {
    return Error(Kind::InvalidBackup, std::move(text));
  }
  static Error ai(std::string text) { return Error(Kind::Ai, std::move(text)); }
  static Error wemp(std::string text) { return Error(Kind::Wemp, std::move(text)); }
  static Error ebook(std::string text) { return Error(Kind::Ebook, std::move(text)); }
  static Error invalid_mark(std::string text) { return Error(Kind::InvalidMark, std::move(text)); }
  static Error account(std::string text) { return Error(Kind::Account, std::move(text)); }
  static Error system_feed() { return Error(Kind::SystemFeed, {}); }
  // The interface updater's refusals: the text is the whole user message.
  static Error ui_update(std::string text) { return Error(Kind::UiUpdate, std::move(text)); }
  // One whose text pairs Chinese and English words already (Reason::Paired).
  static Error ui_update_paired(std::string text) {
    return Error(Kind::UiUpdate, std::move(text)).with_reason(Reason::Paired);
  }

  Kind kind() const { return kind_; }
  // The carried text (or lower error's message); empty for FeedDiscovery,
  // SystemFeed and HttpStatus.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }
  const std::optional<JsonPosition>& json_position() const { return position_; }

  bool is(Kind k) const { return kind_ == k; }
  bool is(Reason r) const { return reason_ == r; }
  Reason reason() const { return reason_; }
  bool is_db() const { return kind_ == Kind::Db; }
  bool is_not_found() const { return kind_ == Kind::NotFound; }
  bool is_net() const { return kind_ == Kind::Net; }
  bool is_http_status() const { return kind_ == Kind::HttpStatus; }

  // The code the failure came from, when it came from one: the system's errno
  // or SQLite's (extended) result code, 0 otherwise. Decisions about a failure
  // read these, never the text, which may quote anyone's words.
  int system_errno() const { return errno_; }
  int sqlite_code() const { return sqlite_code_; }
  // The same error, carrying the errno or the SQLite code it came from.
  Error with_errno(int errnum) && {
    errno_ = errnum;
    return std::move(*this);
  }
  Error with_sqlite_code(int code) && {
    sqlite_code_ = code;
    return std::move(*this);
  }
  Error with_reason(Reason reason) && {
    reason_ = reason;
    return std::move(*this);
  }
  // The same error, carrying the codes and the reason of `cause`, whose text
  // it retells.
  Error caused_by(const Error& cause) && {
    errno_ = cause.errno_;
    sqlite_code_ = cause.sqlite_code_;
    reason_ = cause.reason_;
    return std::move(*this);
  }

  // Prefixes context to the carried text ("account 3: ..."), keeping the family.
  Error with_context(std::string_view context) &&;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::optional<JsonPosition> position_;
  int errno_ = 0;
  int sqlite_code_ = 0;
  Reason reason_ = Reason::None;
};

// What a user message says, after the family's lead, when the disk is full.
inline constexpr std::string_view kDiskFullText = "磁盘已满，请腾出空间后重试";

// A failure because the disk (or the user's quota) is full: it carries ENOSPC
// or EDQUOT from the system or SQLITE_FULL from the database, whatever family.
bool is_disk_full(const Error& e);

// The Chinese user message of an error; never fails. A full disk is named
// after the family's lead, before the carried text.
std::string error_message(const Error& e);

// The debug form used only by fatal start-up messages: `HttpStatus(404)`,
// `Db("...")`, `FeedDiscovery`.
std::string debug_string(const Error& e);

// The variant's name as the debug form prints it.
std::string_view kind_name(Kind kind);

// A value or an Error. Small on purpose: ok(), value(), error(), and the
// TRY macro below for early return.
template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}    // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace error

using error::Error;
template <class T>
using Result = error::Result<T>;

// Evaluates a Result expression; on failure returns its Error from the
// enclosing function, otherwise yields the value (GNU statement expression).
#define TRY(...)                                                        \
  ({                                                                    \
    auto tl_try_result_ = (__VA_ARGS__);                                \
    if (!tl_try_result_.ok()) return std::move(tl_try_result_).error(); \
    std::move(tl_try_result_).value();                                  \
  })
