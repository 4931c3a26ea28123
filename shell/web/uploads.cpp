#include "shell/web/uploads.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/util/pid_name.h"
#include "core/util/util.h"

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
  if (free && declared.value_or(0) + outstanding() + keep_free_ > *free)
    return Refusal{507, kNoSpace, true};
  return std::nullopt;
}

Uploads::Received Uploads::receive(std::optional<std::uint64_t> declared, const BodyReader& read) {
  Received out;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  if (auto refused = check(declared)) {
    out.refusal = std::move(refused);
    return out;
  }
  unsigned char salt[8];
  if (RAND_bytes(salt, sizeof(salt)) != 1) {
    out.refusal = Refusal{500, failed(EIO), true};
    return out;
  }
  const std::filesystem::path path =
      dir_ / (std::string(kUploadPrefix) + std::to_string(::getpid()) + "-" +
              util::to_hex(std::string_view(reinterpret_cast<const char*>(salt), sizeof(salt))));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.refusal = Refusal{500, failed(errno), true};
    return out;
  }
  out.file.path = path;

  // What this upload has declared and not yet written, counted for the others.
  std::uint64_t mine = declared.value_or(0);
  {
    std::lock_guard lock(mu_);
    outstanding_ += mine;
  }
  std::uint64_t written = 0;
  std::uint64_t unchecked = kCheckEvery;  // the first piece looks at the disk
  std::optional<Refusal> refusal;
  const bool whole = read([&](const char* data, std::size_t len) {
    if (written + len > max_bytes_) {
      refusal = Refusal{413, kTooLarge, true};
      return false;
    }
    if (unchecked >= kCheckEvery) {
      unchecked = 0;
      const std::optional<std::uint64_t> free = free_bytes();
      // A body of unknown length needs room for this piece on top.
      if (free && keep_free_ + outstanding() + (declared ? 0 : len) > *free) {
        refusal = Refusal{507, kNoSpace, true};
        return false;
      }
    }
    while (len > 0) {
      const ssize_t n = ::write(fd, data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        refusal = Refusal{500, failed(n < 0 ? errno : EIO), true};
        return false;
      }
      const auto done = static_cast<std::uint64_t>(n);
      data += n;
      len -= static_cast<std::size_t>(n);
      written += done;
      unchecked += done;
      const std::uint64_t less = std::min(mine, done);
      mine -= less;
      std::lock_guard lock(mu_);
      outstanding_ -= less;
    }
    return true;
  });
  {
    std::lock_guard lock(mu_);
    outstanding_ -= mine;
  }
  if (::close(fd) != 0 && !refusal) refusal = Refusal{500, failed(errno), false};
  if (!refusal && (!whole || (declared && written != *declared)))
    refusal = Refusal{400, "上传中断 / Upload cut off", !whole};
  if (refusal) {
    ::unlink(path.c_str());
    out.file.path.clear();
  }
  out.refusal = std::move(refusal);
  return out;
}

}  // namespace shell::web
