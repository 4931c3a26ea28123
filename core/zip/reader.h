// The ZIP archive reader every format on top shares (EPUB, backup, interface
// packages): it finds the end record, reads the central directory once and
// indexes it by name, and reads entries through a caller's bound, streaming,
// with the CRC-32 checked at the end. Stored, Deflate, Deflate64, bzip2,
// LZMA, zstd and XZ entries. A Reader is read-only after open: any number of threads may
// read entries from it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/error.h"

namespace zip {

// Random access to the archive's bytes. A memory source hands out views of
// its bytes; a file source would fill `scratch` and return a view of it.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // `length` bytes at `offset`, or Io/Zip when they are not all there.
  virtual Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::size_t length,
                                                     std::vector<std::uint8_t>& scratch) const = 0;
};

// Borrowed bytes; they must outlive every Reader opened on them.
std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes);
// A file opened for reading, read with pread() into the caller's scratch, so
// an archive of any size costs no memory beyond the chunk being read. Its size
// is the file's at open. Opened without blocking and only when it is a
// regular file: a FIFO or a device would wait for a writer or never end.
// Fails with Io.
Result<std::unique_ptr<Source>> file_source(const std::filesystem::path& path);

// Compression methods by their numbers in the format.
enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

// What the end record (and a ZIP64 end record, where there is one) says.
struct ArchiveInfo {
  std::uint64_t end_record_offset = 0;
  std::uint16_t disk_number = 0;
  std::uint16_t central_directory_disk = 0;
  std::uint16_t entries_on_disk = 0;  // the classic 16-bit fields as written
  std::uint16_t total_entries = 0;
  std::uint16_t comment_length = 0;
  // The comment runs exactly to the end of the source (nothing trails it).
  bool comment_reaches_end = false;
  // A ZIP64 end locator stands directly before the end record.
  bool zip64 = false;
  std::uint64_t entry_count = 0;  // from the ZIP64 record when there is one
  std::uint64_t central_directory_offset = 0;
  std::uint64_t central_directory_size = 0;
  // The bytes the counted records take from the start of the central
  // directory; less than its size when more records follow than counted.
  std::uint64_t central_directory_used = 0;
};

// One central-directory record.
struct Entry {
  std::string name;  // the raw bytes as stored; UTF-8 when is_utf8_name()
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;
  std::size_t index = 0;  // position in the central directory

  bool is_encrypted() const { return (flags & 0x0001) != 0; }
  bool is_utf8_name() const { return (flags & 0x0800) != 0; }
  // The high byte of version-made-by: 0 MS-DOS, 3 Unix, ...
  std::uint8_t host_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  // The Unix mode in the upper 16 bits of the external attributes.
  std::uint32_t unix_mode() const { return external_attributes >> 16; }
  // A name ending in "/" or "\", the MS-DOS directory attribute, or a Unix
  // directory mode.
  bool is_directory() const;
  // Made on Unix with attributes whose file-type bits hold those of a link.
  bool is_symlink() const;
};

// Receives an entry's data in order; an error stops the read and is returned.
using ChunkSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

class Reader {
 public:
  // Limits of open(); each refusal has its own Zip text.
  static constexpr std::uint64_t kEndSearchWindow = 22 + 65535;  // record + longest comment
  static constexpr std::uint64_t kMaxCentralDirectoryBytes = 64ull << 20;
  static constexpr std::uint64_t kMaxEntries = 1'000'000;

  // Reads the end record and the central directory. Fails with Zip (no end
  // record, several disks, a directory out of bounds, too large or damaged);
  // nothing of the archive is kept then.
  static Result<Reader> open(std::unique_ptr<Source> source);
  // Only the end record, as a verifier that checks it before the directory
  // needs it: found within kEndSearchWindow, several disks not refused, a
  // ZIP64 locator only noted. Fails with Zip when there is none.
  static Result<ArchiveInfo> locate(const Source& source);
  static Result<Reader> open(std::span<const std::uint8_t> bytes);

  const ArchiveInfo& info() const { return info_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry of that exact name (byte for byte), or null.
  const Entry* find(std::string_view name) const;
  // How many different names the central directory holds.
  std::size_t distinct_names() const { return by_name_.size(); }

  // Opens the entry without reading its data: the local header, the data's
  // bounds, encryption and the method. Fails with Zip.
  Result<void> check(const Entry& entry) const;

  // Every entry's local header and data lie before the central directory and
  // share no byte with another entry's, so no stored data is counted twice.
  // Reads each local header once; an entry whose header cannot be read is
  // left to its own read. Fails with Zip.
  Result<void> check_disjoint() const;

  // Streams the entry's uncompressed data to `sink` in chunks, never more than
  // `limit` bytes in all, and checks the CRC-32 at the end. Returns the byte
  // count. Fails with Zip (check()'s refusals, damaged data, data past
  // `limit`, a CRC mismatch) or with the sink's own error; the sink may have
  // had part of the data by then.
  Result<std::uint64_t> read(const Entry& entry, std::uint64_t limit, const ChunkSink& sink) const;

  // The whole entry, refused up front when it declares more than `limit`
  // bytes and stopped when its data runs past `limit`.
  Result<std::vector<std::uint8_t>> read_all(const Entry& entry, std::uint64_t limit) const;

  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;

 private:
  Reader() = default;
  Result<std::uint64_t> data_offset(const Entry& entry) const;
  // Where the entry's data begin, its local header read into `scratch`, when
  // the header and the data lie inside the archive.
  Result<std::uint64_t> data_start(const Entry& entry, std::vector<std::uint8_t>& scratch) const;

  std::unique_ptr<Source> source_;
  ArchiveInfo info_;
  // Keys view the names inside entries_, whose elements never move once built
  // (moving the vector keeps its buffer).
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
};

}  // namespace zip
