/*
 * Exercises whole-file replacement in scratch directories, through the one-call write and through
 * a streaming writer that appends and then commits. Each test reads the target back and counts the
 * directory's entries, since a leftover temporary would show up as an extra one. Failures must
 * leave existing entries as they were.
 */
#include "core/util/atomic_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace core_util_atomic_file_test {

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The span only borrows the string's bytes. A literal argument becomes a temporary string that
// lives until the end of the full expression, so use the result within the same call and don't
// store it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(AtomicFileTest, ConcurrentWritersLeaveOneWholeFileAndNoTemporaries) {
  testing_support::TempDir dir;
  const auto target = dir / "x.jpg";
  std::vector<std::string> contents;
  // Each writer's content is 100,000 copies of its own letter, 'a' to 'h', so a file mixing two
  // writers would equal none of the eight candidates.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(100'000, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  for (const auto& c : contents)
    writers.emplace_back([&, c] { EXPECT_TRUE(util::atomic_file::write(target, bytes(c)).ok()); });
  for (auto& t : writers) t.join();
  const std::string result = read(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), result), contents.end());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFileTest, FailureLeavesTheTargetAlone) {
  testing_support::TempDir dir;
  EXPECT_FALSE(util::atomic_file::write(dir / "missing" / "x", bytes("data")).ok());
  // Renaming over a directory fails; the temporary is removed.
  std::filesystem::create_directory(dir / "taken");
  EXPECT_FALSE(util::atomic_file::write(dir / "taken", bytes("data")).ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFileTest, StreamedWriterReplacesTheTargetOnlyOnCommit) {
  testing_support::TempDir dir;
  const auto target = dir / "a.zip";
  // The unnamed stream is destroyed at the semicolon, which flushes and closes it, so "old" is on
  // disk before a writer is created.
  std::ofstream(target) << "old";
  {
    auto abandoned = util::atomic_file::Writer::create(target);
    ASSERT_TRUE(abandoned.ok());
    ASSERT_TRUE(abandoned->append(bytes("half")).ok());
    EXPECT_EQ(read(target), "old");
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto writer = util::atomic_file::Writer::create(target);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->append(bytes("new ")).ok());
  ASSERT_TRUE(writer->append(bytes("file")).ok());
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(read(target), "new file");
  // A commit ends the writer's use: a later append reports failure and leaves no new temporary
  // behind.
  EXPECT_FALSE(writer->append(bytes("late")).ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto missing = util::atomic_file::Writer::create(dir / "missing" / "a.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(util::atomic_file::system_reason(missing.error()), "No such file or directory");
}

}  // namespace

}  // namespace core_util_atomic_file_test
