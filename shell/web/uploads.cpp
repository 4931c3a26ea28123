/*
 * Takes bodies into temporary files while holding them to a size cap and keeping a reserve of disk
 * space free. receive() drives an upload: begin() checks the declared length and opens the file,
 * write() takes each piece, and finish() hands the file over or says why not. Uploads in flight
 * share outstanding_, the bytes declared but not yet written, which each one raises at its start
 * and lowers as it writes. The File object that ends up with the path removes the file.
 */
#include "shell/web/uploads.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/util/pid_name.h"
#include "core/util/util.h"
#include "shell/detail.h"

namespace shell::web {
namespace {

constexpr std::string_view kUploadPrefix = "upload-";
// The disk is looked at again after this many bytes of one upload; the
// margin that must stay free is far larger.
constexpr std::uint64_t kCheckEvery = 1u << 20;

const char* const kTooLarge = "上传的文件过大 / Upload too large";
const char* const kNoSpace =
    "磁盘空间不足，无法接收上传的文件 / Not enough disk space for the upload";

std::string failed(int err) {
  return std::string("上传失败 / Upload failed: ") + std::strerror(err);
}

// Counts the blocks open to unprivileged users in f_frsize units: 1000 blocks of 4096 give
// 4,096,000 bytes. None on failure, and the callers then skip the space check.
std::optional<std::uint64_t> statvfs_free(const std::filesystem::path& dir) {
  struct statvfs disk {};
  if (::statvfs(dir.c_str(), &disk) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace

Uploads::File::~File() {
  if (!path.empty()) ::unlink(path.c_str());
}

Uploads::Uploads(std::filesystem::path dir, std::uint64_t max_bytes, std::uint64_t keep_free,
                 FreeSpace free_space)
    : dir_(std::move(dir)),
      max_bytes_(max_bytes),
      keep_free_(keep_free),
      free_space_(free_space ? std::move(free_space) : FreeSpace(statvfs_free)) {}

// Must run before this process begins an upload, since files under its own pid are removed too. A
// directory that cannot be opened yields no entries rather than an exception.
void Uploads::remove_stale() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kUploadPrefix, 0) != 0) continue;
    // This pid's own go too: a restart keeps the pid.
    if (util::pid_name::owner_of(name, kUploadPrefix) != util::pid_name::Owner::kRunning)
      ::unlink(entry.path().c_str());
  }
}

std::optional<std::uint64_t> Uploads::free_bytes() const { return free_space_(dir_); }

std::uint64_t Uploads::outstanding() const {
  std::lock_guard lock(mu_);
  return outstanding_;
}

std::optional<Uploads::Refusal> Uploads::check(std::optional<std::uint64_t> declared) const {
  if (declared && *declared > max_bytes_) return Refusal{413, kTooLarge, true};
  const std::optional<std::uint64_t> free = free_bytes();
  // With 30 bytes declared, 50 outstanding and 100 to keep, 170 free is too little: 180 > 170.
  if (free && declared.value_or(0) + outstanding() + keep_free_ > *free)
    return Refusal{507, kNoSpace, true};
  return std::nullopt;
}

Uploads::Begun Uploads::begin(std::optional<std::uint64_t> declared) {
  Begun out;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  if (auto refused = check(declared)) {
    out.refusal = std::move(refused);
    return out;
  }
  const std::filesystem::path path =
      dir_ / (std::string(kUploadPrefix) + std::to_string(::getpid()) + "-" +
              shell::detail::random_hex(8));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.refusal = Refusal{500, failed(errno), true};
    return out;
  }
  out.upload.reset(new Upload(*this, declared, fd, path));
  return out;
}

Uploads::Upload::Upload(Uploads& uploads, std::optional<std::uint64_t> declared, int fd,
                        std::filesystem::path path)
    : uploads_(uploads),
      declared_(declared),
      fd_(fd),
      mine_(declared.value_or(0)),
      unchecked_(kCheckEvery) {  // the first piece looks at the disk
  file_.path = std::move(path);
  std::lock_guard lock(uploads_.mu_);
  uploads_.outstanding_ += mine_;
}

Uploads::Upload::~Upload() { release(); }

// May be repeated, as finish() and the destructor both call it: the descriptor becomes -1 and the
// share 0, so a second call changes nothing.
void Uploads::Upload::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::lock_guard lock(uploads_.mu_);
  uploads_.outstanding_ -= mine_;
  mine_ = 0;
}

// A refusal sticks: later calls return it and write nothing, and finish() reports it. A piece that
// would cross the cap is refused whole.
std::optional<Uploads::Refusal> Uploads::Upload::write(const char* data, std::size_t len) {
  if (refusal_) return refusal_;
  if (written_ + len > uploads_.max_bytes_) return refusal_ = Refusal{413, kTooLarge, true};
  if (unchecked_ >= kCheckEvery) {
    unchecked_ = 0;
    const std::optional<std::uint64_t> free = uploads_.free_bytes();
    // A body of unknown length needs room for this piece on top.
    if (free && uploads_.keep_free_ + uploads_.outstanding() + (declared_ ? 0 : len) > *free)
      return refusal_ = Refusal{507, kNoSpace, true};
  }
  while (len > 0) {
    const ssize_t n = ::write(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refusal_ = Refusal{500, failed(n < 0 ? errno : EIO), true};
    const auto done = static_cast<std::uint64_t>(n);
    data += n;
    len -= static_cast<std::size_t>(n);
    written_ += done;
    unchecked_ += done;
    // Limited so that a body longer than declared cannot wrap the count: with 10 left and 12
    // written, 10 come off. finish() then refuses the length mismatch.
    const std::uint64_t less = std::min(mine_, done);
    mine_ -= less;
    std::lock_guard lock(uploads_.mu_);
    uploads_.outstanding_ -= less;
  }
  return std::nullopt;
}

Uploads::Received Uploads::Upload::finish(bool whole) {
  Received out;
  // Taken out before release(), which would close it and lose the result; a close can still report
  // a failed write.
  const int fd = std::exchange(fd_, -1);
  release();
  std::optional<Refusal> refusal = refusal_;
  if (fd >= 0 && ::close(fd) != 0 && !refusal) refusal = Refusal{500, failed(errno), false};
  if (!refusal && (!whole || (declared_ && written_ != *declared_)))
    refusal = Refusal{400, "上传中断 / Upload cut off", !whole};
  if (refusal) {
    out.refusal = std::move(refusal);
    return out;  // file_ goes with this upload
  }
  // Emptying file_ passes on the duty to remove the file; otherwise this upload's destructor would
  // unlink it.
  out.file.path = std::exchange(file_.path, {});
  return out;
}

Uploads::Received Uploads::receive(std::optional<std::uint64_t> declared, const BodyReader& read) {
  Begun begun = begin(declared);
  if (!begun.upload) return Received{{}, std::move(begun.refusal)};
  Upload& upload = *begun.upload;
  // The sink returns false at the first refusal to stop the reader; finish() then gives that
  // stored refusal in place of the cut-off one.
  const bool whole =
      read([&](const char* data, std::size_t len) { return !upload.write(data, len); });
  return upload.finish(whole);
}

}  // namespace shell::web
