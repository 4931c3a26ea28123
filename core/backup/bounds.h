// What staging an archive may write, counted as it is written rather than as
// the archive declares it: a budget of the free space above a margin the
// user keeps, charged a block for each file and directory and every block of
// data; the SQLite header of "data.db", read before the rest of it is
// written, which fixes its length; and the shape of the archive itself
// (entry count, path depth). One staging at a time uses a budget.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/backup/fs.h"
#include "core/error/error.h"

namespace backup::bounds {

// Free space a staging leaves on the data directory's disk: the restored
// library must still be one the user can work in.
inline constexpr std::uint64_t kFreeSpaceMargin = 256ull << 20;
inline constexpr std::uint64_t kMaxEntries = 500'000;
// Path elements below "ebooks/"; a book's files sit a few levels deep.
inline constexpr std::size_t kMaxPathDepth = 32;

// What one entry may write against its compressed bytes, whatever its
// header or its declared size says: Deflate reaches about 1,032:1 only on
// runs of one byte, a database snapshot or a book file far less; a bomb
// stops once past it.
inline constexpr std::uint64_t kMaxExpansion = 256;
inline constexpr std::uint64_t kExpansionSlack = 16ull << 20;
std::uint64_t expansion_limit(std::uint64_t compressed);

class Budget {
 public:
  // The space of the disk holding `dir` now. Fails with Io.
  static Result<Budget> measure(fs::FileSystem& fs, const std::filesystem::path& dir);
  Budget(std::uint64_t available, std::uint64_t block) : available_(available), block_(block) {}

  // Refuses up front what the archive declares beyond the budget. Fails with
  // InvalidBackup.
  Result<void> check_declared(std::uint64_t declared) const;
  // One new file or directory. Fails with InvalidBackup once over the budget.
  Result<void> charge_node();
  // A file of `before` bytes grows by `added`: the blocks it newly takes.
  Result<void> charge_data(std::uint64_t before, std::uint64_t added);
  std::uint64_t charged() const { return charged_; }

 private:
  Result<void> charge(std::uint64_t bytes);
  std::uint64_t available_;
  std::uint64_t block_;
  std::uint64_t charged_ = 0;
};

// The first bytes of "data.db", checked before more is written: the SQLite
// magic and a sane page size, and the length the header gives (pages times
// page size) when its page count is current. Fails with InvalidBackup.
inline constexpr std::size_t kDatabaseHeaderBytes = 100;
Result<std::optional<std::uint64_t>> database_length(
    std::span<const std::uint8_t, kDatabaseHeaderBytes> header);

// A header whose page count is stale (an older writer grew the file without
// counting) still bounds it: the pages it counts and at most this much more.
// What lies past the pages in use is dropped by the proof's compaction anyway.
inline constexpr std::uint64_t kStaleHeaderSlack = 64ull << 20;

// Stream gate for "data.db": collects the header, then holds the data to the
// length it gives, or to the stale count's pages and kStaleHeaderSlack.
// feed() before each chunk is written, finish() at the end.
class DatabaseGate {
 public:
  // Fails with InvalidBackup.
  Result<void> feed(std::span<const std::uint8_t> chunk);
  Result<void> finish() const;

 private:
  std::array<std::uint8_t, kDatabaseHeaderBytes> header_{};
  std::uint64_t seen_ = 0;
  bool checked_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t stale_limit_ = 0;  // once checked_ without length_
};

// Creates the parent directories of a staged file below `root` (which
// exists), charging each new one, without keeping a list of them: the last
// parent made is remembered, so files of one directory cost one lookup.
class DirMaker {
 public:
  DirMaker(std::filesystem::path root, Budget& budget) : root_(std::move(root)), budget_(budget) {}
  // `relative` is the parent below the root (may be empty). Fails with Io or
  // InvalidBackup.
  Result<void> make(const std::filesystem::path& relative);

 private:
  Result<void> make_one(const std::filesystem::path& relative, std::size_t depth);
  std::filesystem::path root_;
  Budget& budget_;
  std::optional<std::filesystem::path> last_;
};

}  // namespace backup::bounds
