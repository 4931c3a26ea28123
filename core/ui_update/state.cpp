/*
 * Holds the rules by which an interface package moves between the pending, active and previous
 * slots, and stores the record on disk. An accepted package waits in pending; the next start makes
 * it active on trial and keeps the old one as previous; a roll-back brings previous back. The
 * transitions change only the record in memory, so a caller has to save it for the change to last.
 * Loading yields a usable record whatever the file looks like, so a damaged file cannot stop a
 * start.
 */
#include "core/ui_update/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/store/store.h"

namespace ui_update::state {
namespace {

constexpr std::string_view kInvalidState =
    "更新状态损坏，已恢复内置界面 / Invalid update state; using bundled UI";
constexpr std::string_view kUnconfirmedTrial =
    "上次界面启动未完成，已恢复可用版本 / Previous UI did not finish starting; restored working "
    "version";

// Takes the number as an argument so that a caller can save errno before a cleanup call that may
// change it.
Error os_error(int errnum) { return Error::ui_update(std::strerror(errnum)).with_errno(errnum); }

nlohmann::ordered_json installed_json(const std::optional<Installed>& installed) {
  if (!installed) return nullptr;
  nlohmann::ordered_json out;
  out["version"] = installed->version;
  out["revision"] = installed->revision;
  return out;
}

// A write may take fewer bytes than asked, so each round goes on from the count done. A call
// interrupted by a signal is repeated; an empty span succeeds without writing.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return error::ok();
}

}  // namespace

Lifecycle load(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "state.json";
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  // Any error in getting the size ends here, a missing file among them, and gives no reason text.
  if (ec) return Lifecycle{};
  Lifecycle invalid;
  invalid.rollback_reason = std::string(kInvalidState);
  // Tested before reading, so an oversized file is not pulled into memory. The test after reading
  // covers a file that grew in between.
  if (size > kMaxStateBytes) return invalid;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open leaves the stream failed without end of file, so it is caught here and not
  // parsed as empty text.
  if (!in && !in.eof()) return invalid;
  if (text.size() > kMaxStateBytes) return invalid;
  auto read = json::read_text<Lifecycle>(text);
  if (!read.ok()) return invalid;
  return std::move(*read);
}

// The keys must match those of json::Record<Lifecycle>, through which load reads the file back.
std::string write_lifecycle(const Lifecycle& lifecycle) {
  nlohmann::ordered_json out;
  out["enabled"] = lifecycle.enabled;
  out["active"] = installed_json(lifecycle.active);
  out["previous"] = installed_json(lifecycle.previous);
  out["pending"] = installed_json(lifecycle.pending);
  out["trial"] = lifecycle.trial;
  out["highestRevision"] = lifecycle.highest_revision;
  out["rollbackReason"] =
      lifecycle.rollback_reason ? nlohmann::ordered_json(*lifecycle.rollback_reason) : nullptr;
  // Replacement of invalid UTF-8 rather than an exception: reasons carry
  // verifier texts that quote entry names.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The rename replaces the target in one step, so a reader finds the old content or the new, not a
// part of it. A temporary file left by an earlier failure is truncated and reused.
Result<void> replace_file(const std::filesystem::path& dir, std::string_view temp_name,
                          std::string_view target_name, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path temp = dir / temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  Result<void> written = write_all(fd, bytes);
  // Flushed before the rename, so a crash never leaves a renamed but empty file.
  if (written.ok() && ::fsync(fd) != 0) written = os_error(errno);
  // Closed on every path, but its error counts only when nothing failed before, so the first cause
  // is the one reported.
  if (::close(fd) != 0 && written.ok()) written = os_error(errno);
  if (!written.ok()) return written;
  if (::rename(temp.c_str(), (dir / target_name).c_str()) != 0) return os_error(errno);
  // And the directory after it, so the rename itself survives a crash.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already the new file here, so an error from now on does not mean that the old
  // content is still in place.
  if (dir_fd < 0) return os_error(errno);
  const int synced = ::fsync(dir_fd);
  // Saved at once because close may overwrite errno.
  const int err = errno;
  ::close(dir_fd);
  if (synced != 0) return os_error(err);
  return error::ok();
}

Result<void> save(const Lifecycle& lifecycle, const std::filesystem::path& dir) {
  // Private like the rest of the data directory, which this may create first.
  if (auto made = store::create_private_dirs(dir); !made.ok())
    return Error::ui_update(made.error().text()).caused_by(made.error());
  const std::string text = write_lifecycle(lifecycle);
  return replace_file(dir, "state.tmp", "state.json",
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> accept(Lifecycle& lifecycle, const Installed& package) {
  if (!lifecycle.enabled) return Error::ui_update_paired("小更新已关闭 / UI updates are disabled");
  // Each revision can be accepted once: after 8, both 8 and 7 are refused, even if 8 was later
  // cancelled or rolled back.
  if (package.revision <= lifecycle.highest_revision)
    return Error::ui_update_paired(
        "该资源包已使用或版本较旧 / This update was already installed or is older");
  lifecycle.highest_revision = package.revision;
  // A package already waiting is replaced, and its revision stays used up.
  lifecycle.pending = package;
  lifecycle.rollback_reason.reset();
  return error::ok();
}

void roll_back(Lifecycle& lifecycle, std::string reason) {
  // With no previous package, active becomes empty, which means the bundled interface. The highest
  // revision is left alone.
  lifecycle.active = std::move(lifecycle.previous);
  // A moved-from optional still counts as holding a value, so it has to be reset.
  lifecycle.previous.reset();
  lifecycle.pending.reset();
  lifecycle.trial = false;
  lifecycle.rollback_reason = std::move(reason);
}

// With active 7 and pending 8, the first start gives active 8, previous 7 and trial set. If no
// confirmation clears the trial, the next start goes back to 7.
std::optional<Installed> start_pending(Lifecycle& lifecycle) {
  if (lifecycle.trial) roll_back(lifecycle, std::string(kUnconfirmedTrial));
  // While updates are off nothing is served, but active stays recorded for when they are turned on
  // again.
  if (!lifecycle.enabled) return std::nullopt;
  if (lifecycle.pending) {
    lifecycle.previous = std::move(lifecycle.active);
    lifecycle.active = std::move(lifecycle.pending);
    lifecycle.pending.reset();
    lifecycle.trial = true;
  }
  return lifecycle.active;
}

bool is_older_than_shell(const compat::Version& shell, std::string_view package_version) {
  auto version = compat::parse(package_version);
  if (!version.ok()) return false;
  // 1.4.0-beta is judged as 1.4.0, so a 1.4.0 program keeps it; 1.3.9 counts as older.
  version->pre.clear();
  return compat::compare(*version, shell) < 0;
}

}  // namespace ui_update::state
