// The interface updater's persisted record (state.json in ui-updates): which
// package runs, which ran before, which waits for the next start, whether the
// running one is still on trial, and the highest revision ever accepted.
// Plain values and transitions; the updater calls them under its lock on a
// copy of the live record. Failures are UiUpdate errors with the user text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/ui_update/compat.h"

namespace ui_update::state {

inline constexpr std::uint64_t kMaxStateBytes = 16'384;

struct Installed {
  std::string version;
  std::uint64_t revision = 0;
  bool operator==(const Installed&) const = default;
};

struct Lifecycle {
  bool enabled = true;
  std::optional<Installed> active;
  std::optional<Installed> previous;
  std::optional<Installed> pending;
  bool trial = false;
  std::uint64_t highest_revision = 0;
  std::optional<std::string> rollback_reason;
  bool operator==(const Lifecycle&) const = default;
};

// The record in `dir`/state.json; never fails. No file: the default record.
// Unreadable, over kMaxStateBytes or not a Lifecycle: the default record with
// the "invalid update state" reason.
Lifecycle load(const std::filesystem::path& dir);

// The indented file form, members in declaration order, nulls written.
std::string write_lifecycle(const Lifecycle& lifecycle);

// Writes state.tmp, flushes it, renames it over state.json and flushes the
// directory. Fails with the system's text; state.json is then unchanged
// unless the rename itself completed.
Result<void> save(const Lifecycle& lifecycle, const std::filesystem::path& dir);

// Writes `bytes` to `dir`/`temp_name`, flushes, renames it to `target_name`
// and flushes the directory. Fails with the system's text; a temporary file
// may be left behind.
Result<void> replace_file(const std::filesystem::path& dir, std::string_view temp_name,
                          std::string_view target_name, std::span<const std::uint8_t> bytes);

// A verified package is offered: "小更新已关闭 / UI updates are disabled" or
// "该资源包已使用或版本较旧 / This update was already installed or is older";
// the record is unchanged on failure.
Result<void> accept(Lifecycle& lifecycle, const Installed& package);

// active = previous; previous, pending and trial cleared; the reason set.
void roll_back(Lifecycle& lifecycle, std::string reason);

// Once per start: rolls back an unconfirmed trial, then promotes a pending
// package when updates are on. Returns the package to serve, if any.
std::optional<Installed> start_pending(Lifecycle& lifecycle);

// The package's version without its pre-release part sorts below the
// program's. A version that does not parse is never older.
bool is_older_than_shell(const compat::Version& shell, std::string_view package_version);

}  // namespace ui_update::state

template <>
struct json::Record<ui_update::state::Installed> {
  using T = ui_update::state::Installed;
  static constexpr std::string_view name = "Installed";
  static constexpr auto members = std::make_tuple(json::required("version", &T::version),
                                                  json::required("revision", &T::revision));
};

template <>
struct json::Record<ui_update::state::Lifecycle> {
  using T = ui_update::state::Lifecycle;
  static constexpr std::string_view name = "Lifecycle";
  static constexpr auto members = std::make_tuple(
      json::defaulted("enabled", &T::enabled), json::defaulted("active", &T::active),
      json::defaulted("previous", &T::previous), json::defaulted("pending", &T::pending),
      json::defaulted("trial", &T::trial), json::defaulted("highestRevision", &T::highest_revision),
      json::defaulted("rollbackReason", &T::rollback_reason));
};
