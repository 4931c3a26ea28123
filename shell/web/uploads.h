// The web host's uploads: bytes calls streamed into private files (0600 in a
// 0700 directory), each removed once its call is answered. An upload is
// bounded before its first byte (its declared length against the cap and the
// free space) and again as its bytes arrive; the space check counts what the
// other uploads in flight have yet to write, so two uploads cannot together
// fill the disk. No HTTP here: the body comes through a reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace shell::web {

// Feeds a body to `sink` piece by piece until the sink says stop; true when
// the whole body arrived.
using BodySink = std::function<bool(const char* data, std::size_t size)>;
using BodyReader = std::function<bool(const BodySink& sink)>;

class Uploads {
 public:
  // Free bytes on the disk that holds `dir` (statvfs by default).
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)>;

  Uploads(std::filesystem::path dir, std::uint64_t max_bytes, std::uint64_t keep_free,
          FreeSpace free_space = {});
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Removes uploads a run of this program left behind: those of processes
  // that are gone, and this pid's own (a restart keeps the pid).
  void remove_stale() const;

  // The file of one upload, removed when it is destroyed.
  struct File {
    std::filesystem::path path;
    File() = default;
    File(File&& other) noexcept : path(std::exchange(other.path, {})) {}
    File& operator=(File&&) = delete;
    ~File();
  };

  struct Refusal {
    int status;        // HTTP status
    std::string text;  // the answer's error text
    bool body_unread;  // the rest of the body is still on the connection
  };

  // Refuses what cannot fit before anything is read: a declared length over
  // the cap, or one the disk cannot take beside the uploads in flight.
  // `declared` is none for a body of unknown length (chunked).
  std::optional<Refusal> check(std::optional<std::uint64_t> declared) const;

  struct Received {
    File file;
    std::optional<Refusal> refusal;  // set: the file is gone
  };

  // One body on its way into a new file, written piece by piece as it
  // arrives; dropped unfinished, its file goes.
  class Upload {
   public:
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    ~Upload();
    // Refuses at the first byte over the cap or when the disk would keep
    // less than `keep_free` beside what the other uploads have yet to write;
    // the upload is then over.
    std::optional<Refusal> write(const char* data, std::size_t size);
    // The file, or why there is none; `whole`: the body arrived to its end.
    Received finish(bool whole);

   private:
    friend class Uploads;
    Upload(Uploads& uploads, std::optional<std::uint64_t> declared, int fd,
           std::filesystem::path path);
    void release();

    Uploads& uploads_;
    const std::optional<std::uint64_t> declared_;
    int fd_;
    File file_;
    std::uint64_t mine_;  // declared and not yet written, counted for the others
    std::uint64_t written_ = 0;
    std::uint64_t unchecked_;
    std::optional<Refusal> refusal_;
  };
  struct Begun {
    std::unique_ptr<Upload> upload;
    std::optional<Refusal> refusal;  // set: no upload
  };
  Begun begin(std::optional<std::uint64_t> declared);

  // Streams one body into a new file through `read` (begin, write, finish).
  Received receive(std::optional<std::uint64_t> declared, const BodyReader& read);

  // Bytes the uploads in flight have declared but not yet written.
  std::uint64_t outstanding() const;

 private:
  std::optional<std::uint64_t> free_bytes() const;

  const std::filesystem::path dir_;
  const std::uint64_t max_bytes_;
  const std::uint64_t keep_free_;
  const FreeSpace free_space_;
  mutable std::mutex mu_;
  std::uint64_t outstanding_ = 0;  // Guarded by mu_
};

}  // namespace shell::web
