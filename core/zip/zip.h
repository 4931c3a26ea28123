// A ZIP archive writer: Deflate or Stored entries with UTF-8 names, recorded as
// Unix regular files (mode 0100644) with UTC MS-DOS times, streamed to a sink
// entry by entry, so only the current entry (or, for streamed entries, one
// chunk) and the central directory are in memory. Zip64 records are added only when the entry count
// or the offsets outgrow the classic fields. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error/error.h"

namespace zip {

// Receives the archive's bytes in order; a failure stops the writer.
using Sink = std::function<Result<void>(std::span<const std::uint8_t>)>;

// The MS-DOS time and date fields of a Unix time, read as UTC; times before
// 1980 (the format's first year) become 1980-01-01 00:00:00 and times after
// 2107 the last representable second.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosTime dos_time(std::int64_t unix_seconds);

class Writer {
 public:
  // Every entry carries `modified_at` (Unix seconds) as its modification time.
  Writer(Sink sink, std::int64_t modified_at);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Appends one file entry compressed with Deflate at the default level.
  // Fails with Zip for an empty, overlong or repeated name or when the
  // archive is finished, or with the sink's error; after a sink failure
  // the archive is unusable.
  Result<void> add(std::string_view name, std::string_view data);

  // A streamed entry: begin_entry(), any number of write_entry() calls, then
  // end_entry(). Its CRC-32 and sizes follow the data in a data descriptor and
  // stand in the central directory, so nothing is held back. An entry whose
  // data or compressed size passes 4,294,967,295 bytes fails with Io (no
  // ZIP64 sizes are written). Fails like add() otherwise; a failure leaves
  // the archive unusable.
  enum class Compression { kStored, kDeflate };
  Result<void> begin_entry(std::string_view name, Compression compression);
  Result<void> write_entry(std::span<const std::uint8_t> data);
  Result<void> end_entry();

  // Writes the central directory and the end records. Fails with Zip when
  // already finished, or with the sink's error.
  Result<void> finish();

  std::uint64_t entry_count() const { return entries_; }

 private:
  struct Deflater;
  Result<void> emit(std::string_view bytes);
  Result<void> check_name(std::string_view name) const;
  void record_central(std::string_view name, std::uint16_t flags, std::uint16_t method,
                      std::uint32_t crc, std::uint32_t packed_size, std::uint32_t size,
                      std::uint64_t local_offset);

  // The streamed entry in progress.
  struct Streamed {
    std::string name;
    Compression compression = Compression::kDeflate;
    std::uint64_t local_offset = 0;
    std::uint64_t size = 0;
    std::uint64_t packed_size = 0;
    std::uint32_t crc = 0;
  };
  std::unique_ptr<Streamed> streamed_;

  Sink sink_;
  DosTime modified_;
  std::unique_ptr<Deflater> deflater_;
  std::unordered_set<std::string> names_;
  std::string central_;  // the central directory, one record per entry added
  std::uint64_t offset_ = 0;
  std::uint64_t entries_ = 0;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace zip
