/*
 * Times parsing, importing and exporting a generated OPML document of 5,000 feeds. The text from
 * make_document goes through parse_opml, and import_entries stores the result in a database that
 * fresh_store opens in a temporary directory. The export benchmark runs that same path once as its
 * setup, then repeatedly reads the store back and writes it out as OPML.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/commands/opml.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kFolders = 100;
// Has to be a multiple of kFolders: 5000 / 100 gives 50 outlines a folder, and a remainder would
// be dropped and fail the import's count check.
constexpr int kOutlines = 5000;

// 5,000 feed outlines spread over 100 folders.
std::string make_document() {
  std::string text =
      "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>x</title></head><body>";
  for (int f = 0; f < kFolders; ++f) {
    text += "<outline text=\"Folder " + std::to_string(f) + "\">";
    for (int i = 0; i < kOutlines / kFolders; ++i) {
      // Folder and index together keep every address distinct, for example site3-7, so that the
      // import can add all of them.
      const std::string url =
          "https://site" + std::to_string(f) + "-" + std::to_string(i) + ".example/feed.xml";
      text += "<outline text=\"Site " + std::to_string(i) + " &amp; more\" type=\"rss\" xmlUrl=\"" +
              url + "\" htmlUrl=\"https://example.org/\"/>";
    }
    text += "</outline>";
  }
  return text + "</body></opml>";
}

// The directory must outlive the pool. Callers declare it first, so the pool is destroyed before
// it.
store::Pool fresh_store(const testing_support::TempDir& dir) {
  auto pool = store::open(dir / "velthorn.db");
  if (!pool.ok()) {
    std::fprintf(stderr, "%s\n", pool.error().text().c_str());
    std::abort();
  }
  return std::move(pool).value();
}

void BM_OpmlParse5000(benchmark::State& state) {
  const std::string text = make_document();
  for (auto _ : state) benchmark::DoNotOptimize(opml::parse_opml(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OpmlParse5000)->Unit(benchmark::kMillisecond);

// The whole import into a fresh database: parse, 100 folders, 5,000 inserts.
void BM_OpmlImport5000IntoFreshStore(benchmark::State& state) {
  const std::string text = make_document();
  for (auto _ : state) {
    // Creating the directory and the database is kept out of the measured time.
    state.PauseTiming();
    testing_support::TempDir dir;
    store::Pool pool = fresh_store(dir);
    state.ResumeTiming();
    auto result = commands::opml::import_entries(pool, opml::parse_opml(text), std::nullopt, true);
    if (result.added != kOutlines) state.SkipWithError("not every feed was added");
  }
}
// Fixes the count at three rounds instead of letting the library choose one.
BENCHMARK(BM_OpmlImport5000IntoFreshStore)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpmlExport5000(benchmark::State& state) {
  testing_support::TempDir dir;
  store::Pool pool = fresh_store(dir);
  // Fills the store once, before the loop, so only building the export and writing its text are
  // timed.
  commands::opml::import_entries(pool, opml::parse_opml(make_document()), std::nullopt, true);
  for (auto _ : state) {
    auto set = commands::opml::build_export(pool);
    if (!set.ok())
      state.SkipWithError("export failed");
    else
      benchmark::DoNotOptimize(
          opml::write_opml("Tessaloom Subscriptions", set->feeds, set->folders));
  }
}
BENCHMARK(BM_OpmlExport5000)->Unit(benchmark::kMillisecond);

}  // namespace
