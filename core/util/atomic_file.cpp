#include "core/util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

namespace util::atomic_file {
namespace {

std::string unique_suffix() {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(random() & 0xFFFFFF);
}

}  // namespace

std::string system_reason(const Error& error) {
  const std::string& text = error.text();
  const std::size_t colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

Result<void> write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  Writer writer = TRY(Writer::create(target));
  TRY(writer.append(bytes));
  return writer.commit();
}

Result<Writer> Writer::create(const std::filesystem::path& target) {
  std::filesystem::path temp = target.string() + unique_suffix();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error::io_errno("create " + temp.string(), errno);
  return Writer(target, std::move(temp), fd);
}

Writer::Writer(Writer&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)) {}

Writer::~Writer() { discard(); }

void Writer::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
  fd_ = -1;
}

Result<void> Writer::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return Error::io("write " + temp_.string() + ": file already closed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write sets no errno; report it as a full device.
      const int err = n < 0 ? errno : ENOSPC;
      discard();
      return Error::io_errno("write " + temp_.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  return error::ok();
}

Result<void> Writer::commit() {
  if (fd_ < 0) return Error::io("close " + temp_.string() + ": file already closed");
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return Error::io_errno("close " + temp_.string(), err);
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return Error::io_errno("rename to " + target_.string(), err);
  }
  return error::ok();
}

}  // namespace util::atomic_file
