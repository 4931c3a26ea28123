// The program runner draining 64 MiB on standard output and 64 MiB on
// standard error, beside the peer `sh -c 'cat big; cat big >&2' >/dev/null
// 2>&1`, which moves the same bytes into /dev/null with no reader at all.
// Both start the same shell through the same runner, so the difference is
// the cost of draining both pipes together. The runner's case also reports
// the peak memory of one run in a child process and fails when a run leaves
// a descriptor open or a child unreaped.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/child_peak.h"
#include "core/companion/runner.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::size_t kMiB = 1u << 20;

std::size_t stream_mib() {
  const char* text = std::getenv("TL_BENCH_RUNNER_MIB");
  return text ? std::strtoul(text, nullptr, 10) : 64;
}

// One generated file for every case of the run.
const std::string& big_file() {
  static testing_support::TempDir dir;
  static const std::string path = [] {
    const std::string p = (dir / "big").string();
    std::ofstream out(p, std::ios::binary);
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (std::size_t i = 0; i < stream_mib(); ++i) out.write(block.data(), block.size());
    return p;
  }();
  return path;
}

int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

void BM_RunnerDrainsBothStreams(benchmark::State& state) {
  const std::string script = "cat '" + big_file() + "'; cat '" + big_file() + "' >&2";
  const std::size_t expected = stream_mib() * kMiB;
  const int fds_before = open_descriptors();
  for (auto _ : state) {
    auto out = companion::runner::run_program("sh", {"-c", script});
    if (!out.ok() || out->stdout_bytes.size() != expected || out->stderr_bytes.size() != expected) {
      state.SkipWithError("the runner lost output");
      return;
    }
    benchmark::DoNotOptimize(out->stdout_bytes.data());
  }
  if (open_descriptors() != fds_before) state.SkipWithError("a run left a descriptor open");
  if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
    state.SkipWithError("a run left a child unreaped");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * expected));
  state.counters["peak_MiB"] = bench_support::child_peak_mib([&] {
    auto out = companion::runner::run_program("sh", {"-c", script});
    return out.ok() && out->stdout_bytes.size() == expected;
  });
}
BENCHMARK(BM_RunnerDrainsBothStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerShellToDevNull(benchmark::State& state) {
  const std::string script =
      "{ cat '" + big_file() + "'; cat '" + big_file() + "' >&2; } >/dev/null 2>&1";
  for (auto _ : state) {
    auto out = companion::runner::run_program("sh", {"-c", script});
    if (!out.ok() || out->exit_code != 0) {
      state.SkipWithError("the peer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * stream_mib() * kMiB));
}
BENCHMARK(BM_PeerShellToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshMemoryFloor(benchmark::State& state) {
  const std::size_t bytes = 2 * stream_mib() * kMiB;
  for (auto _ : state) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      state.SkipWithError("no memory");
      return;
    }
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    std::memset(p, 'a', bytes);
    benchmark::DoNotOptimize(p);
    ::munmap(p, bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FreshMemoryFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
