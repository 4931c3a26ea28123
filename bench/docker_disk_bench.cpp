// dir_size, which the disk move's progress poll runs over the copy every two
// seconds, over 200,000 small files in 200 directories plus four large sparse
// files, beside the peer `find DIR -type f -printf '%s\n' | awk '{s+=$1}
// END {print s}'` on the same tree in the same run. Both must give the same
// sum. TL_BENCH_DISK_FILES makes the tree smaller for the smoke run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/companion/docker_disk.h"
#include "core/companion/runner.h"
#include "tests/support/temp_dir.h"

namespace {

std::size_t file_count() {
  const char* text = std::getenv("TL_BENCH_DISK_FILES");
  return text ? std::strtoul(text, nullptr, 10) : 200000;
}

struct Tree {
  testing_support::TempDir dir;  // removed with the tree when the run ends
  std::uint64_t bytes = 0;
};

void build(Tree& made) {
  const std::size_t files = file_count(), per_dir = 1000;
  std::string payload(100, 'x');
  for (std::size_t i = 0; i < files; ++i) {
    const std::string dir = (made.dir / ("d" + std::to_string(i / per_dir))).string();
    if (i % per_dir == 0) ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    const std::size_t size = 1 + i % payload.size();
    if (fd < 0 || ::write(fd, payload.data(), size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    made.bytes += size;
  }
  for (int i = 0; i < 4; ++i) {
    const std::string path = (made.dir / ("disk" + std::to_string(i) + ".raw")).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, std::int64_t{8} << 30) != 0) std::abort();
    ::close(fd);
    made.bytes += std::uint64_t{8} << 30;
  }
}

// Built once, outside every timed loop.
const Tree& tree() {
  static Tree t;
  static const bool built = (build(t), true);
  (void)built;
  return t;
}

void BM_DirSize(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    const std::uint64_t sum = companion::docker_disk::dir_size(t.dir.path());
    if (sum != t.bytes) {
      state.SkipWithError("dir_size gave the wrong sum");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file_count()));
}
BENCHMARK(BM_DirSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerFindAwk(benchmark::State& state) {
  const Tree& t = tree();
  const std::string script =
      "find '" + t.dir.path().string() +
      "' -type f -printf '%s\\n' | awk '{s+=$1} END {printf \"%.0f\\n\", s}'";
  for (auto _ : state) {
    auto out = companion::runner::run_program("sh", {"-c", script});
    if (!out.ok() ||
        companion::runner::decode_trimmed(out->stdout_bytes) != std::to_string(t.bytes)) {
      state.SkipWithError("the peer gave another sum");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file_count()));
}
BENCHMARK(BM_PeerFindAwk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
