// Interface packages at start and while serving. Every start verifies the
// stored package completely (read, ZIP checks, signature, every asset's
// SHA-256): timed beside `unzip -t` plus `sha256sum` of the same file, the
// peers doing the nearest work. And the interface's script served while an
// import holds the updater lock the whole time: its p99 must not grow with the
// verification, since serving reads the published package, not the lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "app/lib/package_assets.h"
#include "core/ui_update/updater.h"
#include "core/util/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_packages.h"

namespace {

constexpr std::uint64_t kRevision = 3;

// TL_BENCH_PACKAGE_FONTS shrinks the package for the smoke run.
int font_count() {
  const char* text = std::getenv("TL_BENCH_PACKAGE_FONTS");
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : 39;
}

struct Fixture {
  testing_support::TempDir dir;
  testing_support::TestSigner signer;
  std::string package;
  std::filesystem::path file;

  Fixture() {
    // Incompressible assets: the stored file is as large as a package may be.
    std::mt19937_64 random(7);
    std::vector<std::pair<std::string, std::string>> files = {
        {"index.html", "<!doctype html><script src=/assets/app.js></script>"},
        {"assets/app.js", std::string(600 * 1024, 'a')}};
    for (int i = 0; i < font_count(); ++i) {
      std::string bytes(512 * 1024, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      files.emplace_back("fonts/f" + std::to_string(i) + ".woff2", std::move(bytes));
    }
    package = signer.package_of(files, kRevision);
    file = dir / ("ui-" + std::to_string(kRevision) + ".tlupdate");
    std::ofstream(file, std::ios::binary) << package;
  }
  ui_update::Updater updater() const {
    ui_update::Updater u;
    u.dir = dir.path();
    u.shell_version = "0.2.4";
    u.public_key = signer.key_text();
    return u;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyStoredPackage(benchmark::State& state) {
  const Fixture& f = fixture();
  const ui_update::Updater u = f.updater();
  for (auto _ : state) {
    auto verified = ui_update::verify_stored_package(u, {"0.3.0", kRevision});
    if (!verified.ok()) state.SkipWithError(verified.error().text().c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.counters["package_MiB"] = static_cast<double>(f.package.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package.size()));
}
BENCHMARK(BM_VerifyStoredPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerUnzipTestAndSha256sum(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto unzip = util::process::run({"unzip", "-tqq", f.file.string()}, std::chrono::seconds(60));
    auto sum = util::process::run({"sha256sum", f.file.string()}, std::chrono::seconds(60));
    if (!unzip.ok() || unzip->exit_code != 0 || !sum.ok() || sum->exit_code != 0)
      state.SkipWithError("unzip or sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package.size()));
}
BENCHMARK(BM_PeerUnzipTestAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills empty table lookups: only the package is asked.
class NoAssets final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> get(std::string_view) override { return std::nullopt; }
};

void BM_ServeScriptWhileImportHoldsLock(benchmark::State& state) {
  Fixture& f = fixture();
  auto shared = std::make_shared<ui_update::SharedUpdater>();
  (void)shared->with([&](std::optional<ui_update::Updater>& cell) {
    cell = f.updater();
    auto running = ui_update::verify_stored_package(*cell, {"0.3.0", kRevision});
    cell->running = std::move(*running);
  });
  lib::PackageAssets assets(std::make_shared<NoAssets>(), shared);
  std::atomic<bool> stop{false};
  // An import's verification under the lock, again and again.
  std::thread importer([&] {
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(f.package.data()), f.package.size());
    while (!stop.load()) {
      (void)shared->with([&](std::optional<ui_update::Updater>&) {
        benchmark::DoNotOptimize(
            ui_update::package::verify_package(bytes, f.signer.key_text(), "0.2.4", 1));
      });
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto asset = assets.get("/assets/app.js");
    const auto end = std::chrono::steady_clock::now();
    if (!asset) state.SkipWithError("no script");
    benchmark::DoNotOptimize(asset);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  stop.store(true);
  importer.join();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ServeScriptWhileImportHoldsLock)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
