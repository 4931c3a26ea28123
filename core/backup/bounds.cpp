/*
 * Limits how much unpacking a backup may write and checks a SQLite header against the bytes that
 * follow it. A Budget reads the free space once, when it is measured, and holds a running total of
 * charges against that figure; DirMaker charges a budget one block for a directory it creates.
 * DatabaseGate takes the database in order, chunk by chunk, through feed(); finish() must follow
 * the last chunk, because only then can missing bytes be told from bytes still to come.
 */
#include "core/backup/bounds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace backup::bounds {
namespace {

// The explicit length keeps the trailing NUL, which is part of the 16-byte magic; built from the
// pointer alone, the view would stop before it.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};

std::uint32_t get32be(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

Error invalid(std::string text) { return Error::invalid_backup(std::move(text)); }

std::uint64_t blocks(std::uint64_t bytes, std::uint64_t block) {
  return bytes / block + (bytes % block != 0 ? 1 : 0);
}

}  // namespace

std::uint64_t expansion_limit(std::uint64_t compressed) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first finds an overflow before the multiplication can wrap; such sizes saturate at
  // the maximum.
  if (compressed > (kMax - kExpansionSlack) / kMaxExpansion) return kMax;
  return compressed * kMaxExpansion + kExpansionSlack;
}

Result<Budget> Budget::measure(fs::FileSystem& fs, const std::filesystem::path& dir) {
  const fs::FileSystem::Space space = TRY(fs.space(dir));
  // The floor of 512 also keeps blocks() from dividing by zero if the file system reports a block
  // size of 0.
  return Budget(space.available, std::max<std::uint64_t>(space.block, 512));
}

Result<void> Budget::check_declared(std::uint64_t declared) const {
  // The first test keeps the unsigned subtraction from wrapping. Nothing is charged here; the
  // declared size is only compared with the space measured at the start.
  if (declared > available_ || available_ - declared < kFreeSpaceMargin)
    return invalid("磁盘空间不足：备份声明 " + std::to_string(declared) + " 字节，可用 " +
                   std::to_string(available_) + " 字节");
  return error::ok();
}

Result<void> Budget::charge(std::uint64_t bytes) {
  charged_ += bytes;
  if (charged_ > available_ || available_ - charged_ < kFreeSpaceMargin)
    return invalid("磁盘空间不足：暂存备份已占用 " + std::to_string(charged_) + " 字节，可用 " +
                   std::to_string(available_) + " 字节，须留出 " +
                   std::to_string(kFreeSpaceMargin) + " 字节");
  return error::ok();
}

Result<void> Budget::charge_node() { return charge(block_); }

// Charges only the blocks a file newly enters. With 4096-byte blocks, growing from 4000 bytes by
// 200 goes from one block to two and costs 4096; the next 100 bytes cost nothing.
Result<void> Budget::charge_data(std::uint64_t before, std::uint64_t added) {
  const std::uint64_t more = blocks(before + added, block_) - blocks(before, block_);
  return more == 0 ? error::ok() : charge(more * block_);
}

Result<std::optional<std::uint64_t>> database_length(
    std::span<const std::uint8_t, kDatabaseHeaderBytes> header) {
  const Error not_db = invalid("data.db 不是 SQLite 数据库");
  if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0) return not_db;
  const std::uint32_t raw_page = static_cast<std::uint32_t>(header[16]) << 8 | header[17];
  // The field has 16 bits, so SQLite stores 1 for a page size of 65536.
  const std::uint32_t page = raw_page == 1 ? 65536 : raw_page;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return not_db;
  if (header[18] < 1 || header[18] > 2 || header[19] < 1 || header[19] > 2) return not_db;
  if (header[21] != 64 || header[22] != 32 || header[23] != 32) return not_db;
  const std::uint32_t pages = get32be(&header[28]);
  // The page count is current only when the change counter matches the
  // version it was written for; an older writer may have left it stale.
  if (pages == 0 || get32be(&header[24]) != get32be(&header[92])) return std::nullopt;
  // Widened before multiplying, as the product can exceed 32 bits; 3 pages of 4096 give 12288.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(pages) * page);
}

Result<void> DatabaseGate::feed(std::span<const std::uint8_t> chunk) {
  if (!checked_) {
    // The header may arrive split over several chunks, so only the bytes still lacking are taken
    // from this one.
    const std::size_t take = std::min<std::uint64_t>(chunk.size(), kDatabaseHeaderBytes - seen_);
    std::memcpy(header_.data() + seen_, chunk.data(), take);
    if (seen_ + take == kDatabaseHeaderBytes) {
      length_ = TRY(database_length(header_));
      // Without a reliable length, the recorded page count plus a fixed slack still caps the size.
      if (!length_) {
        const std::uint32_t raw_page = static_cast<std::uint32_t>(header_[16]) << 8 | header_[17];
        const std::uint64_t page = raw_page == 1 ? 65536 : raw_page;
        stale_limit_ = get32be(&header_[28]) * page + kStaleHeaderSlack;
      }
      checked_ = true;
    }
  }
  seen_ += chunk.size();
  if (length_ && seen_ > *length_) return invalid("data.db 比其数据库头所记的长度长");
  if (checked_ && !length_ && seen_ > stale_limit_)
    return invalid("data.db 比其数据库头所记的页数多出 " + std::to_string(kStaleHeaderSlack >> 20) +
                   "MB 以上");
  return error::ok();
}

Result<void> DatabaseGate::finish() const {
  // Still unchecked here means the input ended before a whole header arrived.
  if (!checked_) return invalid("data.db 不是 SQLite 数据库");
  if (length_ && seen_ != *length_) return invalid("data.db 比其数据库头所记的长度短");
  return error::ok();
}

Result<void> DirMaker::make(const std::filesystem::path& relative) {
  // Files of one directory often follow each other, so a repeat of the last path needs no system
  // call.
  if (relative.empty() || (last_ && *last_ == relative)) return error::ok();
  TRY(make_one(relative, 0));
  last_ = relative;
  return error::ok();
}

// The deepest first: its parent usually exists, so one mkdir(2) is enough.
Result<void> DirMaker::make_one(const std::filesystem::path& relative, std::size_t depth) {
  if (depth > kMaxPathDepth) return invalid("备份中的电子书路径层级过深");
  const std::filesystem::path full = root_ / relative;
  if (::mkdir(full.c_str(), 0700) == 0) return budget_.charge_node();
  // An existing directory was not made by this call, so it costs nothing.
  if (errno == EEXIST) return error::ok();
  // Climbing stops at the first component: the root itself is not created here and must exist.
  if (errno != ENOENT || !relative.has_parent_path())
    return Error::io_errno("create " + full.string(), errno);
  // For "a/b/c" with none present, the calls climb to "a", then create "a", "b" and "c" on the way
  // back.
  TRY(make_one(relative.parent_path(), depth + 1));
  if (::mkdir(full.c_str(), 0700) != 0) return Error::io_errno("create " + full.string(), errno);
  return budget_.charge_node();
}

}  // namespace backup::bounds
