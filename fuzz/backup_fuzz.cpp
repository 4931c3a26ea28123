// The backup import's reading side on hostile archives: the ordered checks,
// the staged database copy and the e-book extraction never crash, never write
// outside the staging directory, never leave a link behind and never write
// more than the archive declares; a staged database then goes through the
// proof (schema, integrity, the start-up path, the search index, a write)
// and the compaction. The same bytes also go
// through the manifest, journal and local-storage readers as text.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "core/backup/backup.h"
#include "core/backup/bounds.h"
#include "core/backup/proof.h"
#include "core/backup/restore.h"
#include "core/zip/reader.h"

namespace {

namespace stdfs = std::filesystem;

const stdfs::path& work_dir() {
  static const stdfs::path dir = [] {
    std::error_code ec;
    stdfs::path base = stdfs::exists("/dev/shm", ec) ? "/dev/shm" : stdfs::temp_directory_path();
    stdfs::path d = base / ("tl-backup-fuzz-" + std::to_string(::getpid()));
    stdfs::create_directories(d, ec);
    return d;
  }();
  // The scratch goes with the run, a replay's and libFuzzer's alike; registered
  // once `dir` is whole, so it runs before `dir` is destroyed.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        stdfs::remove_all(work_dir(), ignored);
                                      }) == 0;
  (void)removed_at_exit;
  return dir;
}

// Every file below `dir` is a regular file or a directory; returns their bytes.
std::uint64_t written_below(const stdfs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return 0;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::end(it);
       it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (stdfs::is_symlink(status)) std::abort();
    if (stdfs::is_regular_file(status)) total += it->file_size(ec);
  }
  return total;
}

// The same free space on every machine: enough for the shapes to be staged,
// and no more than a little above the margin for a bomb to fill.
class FixedSpace : public backup::fs::FileSystem {
 public:
  Result<Space> space(const stdfs::path&) override {
    return Space{backup::bounds::kFreeSpaceMargin + (64ull << 20), 4096};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = backup::parse_manifest(text); manifest.ok()) {
    auto again = backup::parse_manifest(backup::manifest_pretty(*manifest));
    if (!again.ok() || backup::manifest_compact(*again) != backup::manifest_compact(*manifest))
      std::abort();
  }
  if (auto journal = backup::restore::parse_journal(text); journal.ok()) {
    auto again = backup::restore::parse_journal(backup::restore::journal_json(*journal));
    if (!again.ok() || *again != *journal) std::abort();
  }
  (void)backup::validate_localstorage_json(text);

  const stdfs::path archive = work_dir() / "input.tlbackup";
  const stdfs::path staging = work_dir() / "staging";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Saturating: a ZIP64 size near 2^64 must not wrap the bound to a small one.
  // Each entry also stops at what its compressed bytes can hold.
  std::uint64_t declared = 0;
  if (auto reader = zip::Reader::open(std::span(data, size)); reader.ok())
    for (const zip::Entry& entry : reader->entries()) {
      const std::uint64_t most =
          std::min(entry.uncompressed_size, backup::bounds::expansion_limit(entry.compressed_size));
      declared = most > std::numeric_limits<std::uint64_t>::max() - declared
                     ? std::numeric_limits<std::uint64_t>::max()
                     : declared + most;
    }

  static FixedSpace space;
  auto staged = backup::stage_archive(archive, staging, space);
  if (staged.ok() && staged->database_path != staging / "data.db") std::abort();
  if (written_below(staging) > declared) std::abort();
  if (staged.ok() && backup::proof::prove(staged->database_path).ok()) {
    // Held to what it holds: never longer than what was written.
    const std::uint64_t before = written_below(staging);
    if (backup::proof::compact(staged->database_path).ok() && written_below(staging) > before)
      std::abort();
  }
  std::error_code ec;
  stdfs::remove_all(staging, ec);
  stdfs::remove(archive, ec);
  return 0;
}
