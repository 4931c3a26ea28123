// The backup over a generated library: a database of TL_BENCH_BACKUP_MIB MiB
// (default 1024) and 1,000 book files. Beside each figure, its peer in the
// same run: the export against `sqlite3 db "VACUUM INTO 'x'"` followed by
// `zip -6 -r` of the same files; the import against `unzip` and
// `sqlite3 'PRAGMA integrity_check'` of the same archive. The export's peak
// memory runs in a child process and must stay flat (under 64 MiB). The
// restore at start moves a staging with 10,000 book files into place; the
// emptying of an earlier previous-data directory of that size is its own case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench/child_peak.h"
#include "core/backup/backup.h"
#include "core/backup/restore.h"
#include "core/runtime/runtime.h"
#include "core/store/db.h"
#include "core/store/store.h"
#include "core/util/process.h"

namespace backup_bench {

namespace stdfs = std::filesystem;

int database_mib() {
  const char* text = std::getenv("TL_BENCH_BACKUP_MIB");
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : 1024;
}
int book_files() {
  const char* text = std::getenv("TL_BENCH_BACKUP_BOOKS");
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : 1000;
}

int restore_books() {
  const char* text = std::getenv("TL_BENCH_RESTORE_BOOKS");
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : 10000;
}

bool run(const std::vector<std::string>& argv) {
  auto out = util::process::run(argv, std::chrono::hours(1));
  return out.ok() && out->exit_code == 0;
}

void write_books(const stdfs::path& ebooks, int count, std::size_t bytes) {
  std::mt19937 random(11);
  std::string body(bytes, '\0');
  for (int i = 0; i < count; ++i) {
    const stdfs::path dir = ebooks / ("book" + std::to_string(i / 10));
    stdfs::create_directories(dir);
    for (char& c : body) c = static_cast<char>(random());
    std::ofstream(dir / ("file" + std::to_string(i) + ".bin"), std::ios::binary) << body;
  }
}

struct Library {
  stdfs::path root;
  stdfs::path data;
  stdfs::path archive;
};

// A profile whose articles hold text that compresses about as real ones do.
const Library& library() {
  static const Library made = [] {
    Library lib;
    lib.root = stdfs::temp_directory_path() / ("tl-backup-bench-" + std::to_string(::getpid()));
    lib.data = lib.root / "data";
    lib.archive = lib.root / "library.tlbackup";
    auto pool = store::open(lib.data / "velthorn.db");
    if (!pool.ok()) std::abort();
    pool->close();
    auto conn = store::db::Connection::open((lib.data / "velthorn.db").string());
    if (!conn.ok()) std::abort();
    const long rows = static_cast<long>(database_mib()) * 1024 / 4;  // about 4 KiB each
    // In the program's own tables: the import refuses any other.
    const std::string fill =
        "INSERT INTO feeds (url, title, created_at) VALUES ('https://bench.test/f', 'B', 1);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO articles (feed_id, guid, content_text, created_at) SELECT "
        "(SELECT id FROM feeds WHERE url = 'https://bench.test/f'), 'g' || i, "
        "replace(hex(randomblob(512)), 'A', ' loom ') || "
        "substr(replace(hex(zeroblob(1400)), '00', 'warp weft '), 1, 2800), i FROM n;";
    if (!conn->exec_script(fill).ok()) std::abort();
    write_books(lib.data / "ebooks", book_files(), 32 << 10);
    return lib;
  }();
  return made;
}

void remove_below(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

bool export_once(runtime::Runtime& rt) {
  backup::ExportRequest request;
  request.data_dir = library().data;
  request.target = library().archive.string();
  request.include_ebooks = true;
  request.local_storage = "{\"tl-theme\":\"dark\"}";
  request.app_version = "0.2.4";
  return backup::export_archive(rt, request).ok();
}

void BM_BackupExport(benchmark::State& state) {
  library();
  runtime::Runtime rt;
  for (auto _ : state)
    if (!export_once(rt)) state.SkipWithError("export failed");
  state.counters["db_MiB"] = database_mib();
  state.counters["peak_MiB"] = bench_support::child_peak_mib([] {
    runtime::Runtime child_rt;
    return export_once(child_rt);
  });
}
BENCHMARK(BM_BackupExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BackupExportPeerVacuumZip(benchmark::State& state) {
  const Library& lib = library();
  const stdfs::path work = lib.root / "peer";
  for (auto _ : state) {
    state.PauseTiming();
    remove_below(work);
    stdfs::create_directories(work);
    state.ResumeTiming();
    const bool done =
        run({"sqlite3", (lib.data / "velthorn.db").string(),
             "VACUUM INTO '" + (work / "data.db").string() + "'"}) &&
        run({"sh", "-c",
             "cd '" + lib.data.string() + "' && zip -q -6 -r '" + (work / "peer.zip").string() +
                 "' '" + (work / "data.db").string() + "' ebooks"});
    if (!done) state.SkipWithError("peer failed");
  }
  state.counters["peak_MiB"] = bench_support::child_peak_mib(
      {}, {"zip", "-q", "-6", "-r", (work / "peer2.zip").string(), (work / "data.db").string()});
  remove_below(work);
}
BENCHMARK(BM_BackupExportPeerVacuumZip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_BackupImport(benchmark::State& state) {
  const Library& lib = library();
  runtime::Runtime rt;
  if (!stdfs::exists(lib.archive) && !export_once(rt)) std::abort();
  const stdfs::path target = lib.root / "import";
  for (auto _ : state) {
    state.PauseTiming();
    remove_below(target);
    stdfs::create_directories(target);
    state.ResumeTiming();
    auto held = backup::restore::ImportLock::take(target);
    if (!held.ok() || !*held ||
        !backup::restore::stage_import(rt, target, lib.archive, **held).ok())
      state.SkipWithError("import failed");
  }
  remove_below(target);
}
BENCHMARK(BM_BackupImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BackupImportPeerUnzipIntegrityCheck(benchmark::State& state) {
  const Library& lib = library();
  const stdfs::path target = lib.root / "peer-import";
  for (auto _ : state) {
    state.PauseTiming();
    remove_below(target);
    state.ResumeTiming();
    const bool done = run({"unzip", "-q", lib.archive.string(), "-d", target.string()}) &&
                      run({"sqlite3", (target / "data.db").string(), "PRAGMA integrity_check"});
    if (!done) state.SkipWithError("peer failed");
  }
  remove_below(target);
}
BENCHMARK(BM_BackupImportPeerUnzipIntegrityCheck)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A staged restore of `books` small book files beside a live library of the same shape.
void stage_restore(const stdfs::path& d, int books) {
  remove_below(d);
  std::ofstream(stdfs::path(d / "velthorn.db").string()) << "live";
  write_books(d / "ebooks", books, 16);
  const stdfs::path s = d / backup::kPendingName;
  stdfs::create_directories(s);
  std::ofstream((s / "data.db").string()) << "staged";
  write_books(s / "ebooks", books, 16);
  const backup::BackupManifest m{"tessaloom-backup", 1, "0.2.4", 1, {true, false}};
  std::ofstream((s / "restore.json").string()) << backup::manifest_compact(m);
}

// The moves and the commit that the restore adds to a start.
void BM_RestoreAtStartMovesAndCommit(benchmark::State& state) {
  const stdfs::path d = library().root / "restore";
  for (auto _ : state) {
    state.PauseTiming();
    stage_restore(d, restore_books());
    state.ResumeTiming();
    auto applied = backup::restore::apply_pending(d);
    if (!applied.ok() || applied->outcome != backup::restore::Applied::Outcome::kRestored)
      state.SkipWithError("restore failed");
  }
  remove_below(d);
}
BENCHMARK(BM_RestoreAtStartMovesAndCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Emptying a previous-data directory that holds an earlier restore's 10,000 book files.
void BM_RestoreAtStartEmptyingPrevious(benchmark::State& state) {
  const stdfs::path d = library().root / "previous";
  for (auto _ : state) {
    state.PauseTiming();
    remove_below(d);
    write_books(d / backup::kPreviousName / "ebooks", restore_books(), 16);
    state.ResumeTiming();
    if (!backup::fs::real().remove_path(d / backup::kPreviousName).ok())
      state.SkipWithError("removal failed");
  }
  remove_below(d);
}
BENCHMARK(BM_RestoreAtStartEmptyingPrevious)->Unit(benchmark::kMillisecond)->UseRealTime();

// Leaves no generated library behind.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    stdfs::remove_all(
        stdfs::temp_directory_path() / ("tl-backup-bench-" + std::to_string(::getpid())), ec);
  }
} cleanup;

}  // namespace backup_bench
