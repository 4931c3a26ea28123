#include "core/backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/bounds.h"
#include "core/backup/proof.h"
#include "core/backup/restore.h"
#include "core/error/error.h"
#include "core/http/client.h"
#include "core/runtime/runtime.h"
#include "core/store/db.h"
#include "core/store/migrations.h"
#include "core/store/store.h"
#include "core/util/process.h"
#include "core/zip/zip.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_check.h"

namespace core_backup_backup_test {

namespace stdfs = std::filesystem;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

util::process::Output run(const std::vector<std::string>& argv) {
  auto out = util::process::run(argv, std::chrono::seconds(60));
  EXPECT_TRUE(out.ok()) << argv[0];
  return out.ok() ? *out : util::process::Output{-1, {}, {}};
}

std::vector<std::string> names_in(const stdfs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& item : stdfs::directory_iterator(dir))
    if (item.path().filename().string().starts_with(prefix))
      out.push_back(item.path().filename().string());
  return out;
}

// `want` is exact, or a prefix when it ends in "…".
void expect_text(const std::string& got, std::string_view want) {
  constexpr std::string_view kMore = "…";
  if (want.ends_with(kMore)) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - kMore.size()))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// A profile with a real database (one feed, one setting) and two books.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    auto pool = store::open(data_ / "velthorn.db");
    ASSERT_TRUE(pool.ok()) << error::debug_string(pool.error());
    auto conn = store::db::Connection::open((data_ / "velthorn.db").string());
    ASSERT_TRUE(conn.ok());
    auto filled = conn->exec_script(
        "INSERT INTO feeds (url, title, created_at) VALUES ('https://a.test/f', 'A', 1);"
        "INSERT INTO settings (key, value) VALUES ('theme', 'dark');");
    ASSERT_TRUE(filled.ok()) << error::error_message(filled.error());
    pool->close();
    write_text(data_ / "ebooks/h1/book.epub", "epub bytes");
    write_text(data_ / "ebooks/h1/images/p.png", "png");
    write_text(data_ / "ebooks/top.txt", "top");
    stdfs::create_symlink("/etc", data_ / "ebooks/link_dir");
    stdfs::create_symlink(data_ / "ebooks/top.txt", data_ / "ebooks/link_file");
  }

  Result<backup::BackupManifest> export_to(const stdfs::path& target, bool ebooks,
                                           std::optional<std::string> local_storage = {}) {
    backup::ExportRequest request;
    request.data_dir = data_;
    request.target = target.string();
    request.include_ebooks = ebooks;
    request.local_storage = std::move(local_storage);
    request.app_version = "0.2.4";
    return backup::export_archive(rt_, request);
  }

  std::string import_text(const stdfs::path& archive) {
    auto held = backup::restore::ImportLock::take(data_);
    if (!held.ok() || !*held) return "import lock not taken";
    auto staged = backup::restore::stage_import(rt_, data_, archive, **held);
    if (staged.ok()) return "ok";
    return error::error_message(staged.error());
  }

  testing_support::TempDir tmp_;
  stdfs::path data_;
  runtime::Runtime rt_;
};

TEST(BackupManifestTest, PrettyAndCompactForms) {
  backup::BackupManifest m{"tessaloom-backup", 1, "0.2.4 \"β\"", -5, {true, false}};
  EXPECT_EQ(backup::manifest_pretty(m),
            "{\n  \"format\": \"tessaloom-backup\",\n  \"version\": 1,\n"
            "  \"app_version\": \"0.2.4 \\\"β\\\"\",\n  \"created_at\": -5,\n"
            "  \"includes\": {\n    \"ebooks\": true,\n    \"localStorage\": false\n  }\n}");
  EXPECT_EQ(backup::manifest_compact(m),
            "{\"format\":\"tessaloom-backup\",\"version\":1,\"app_version\":\"0.2.4 \\\"β\\\"\","
            "\"created_at\":-5,\"includes\":{\"ebooks\":true,\"localStorage\":false}}");
  auto back = backup::parse_manifest(backup::manifest_pretty(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->app_version, m.app_version);
  EXPECT_EQ(back->created_at, -5);
  EXPECT_TRUE(back->includes.ebooks);
}

TEST(BackupManifestTest, ReadingRules) {
  const std::string inc = "\"includes\":{\"ebooks\":false,\"localStorage\":true}";
  const std::string base = "\"format\":\"f\",\"app_version\":\"a\",\"created_at\":3,";
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"plain", "{" + base + "\"version\":1," + inc + "}", true},
      {"extra member", " {\"x\":[1]," + base + "\"version\":7," + inc + "}\n", true},
      {"missing created_at", "{\"format\":\"f\",\"app_version\":\"a\",\"version\":1," + inc + "}",
       false},
      {"version -1", "{" + base + "\"version\":-1," + inc + "}", false},
      {"version 1.0", "{" + base + "\"version\":1.0," + inc + "}", false},
      {"version 2^32", "{" + base + "\"version\":4294967296," + inc + "}", false},
      {"no localStorage", "{" + base + "\"version\":1,\"includes\":{\"ebooks\":false}}", false},
      {"format twice", "{\"format\":\"g\"," + base + "\"version\":1," + inc + "}", false},
      {"second value", "{" + base + "\"version\":1," + inc + "} {}", false},
      {"array form", "[\"f\",1,\"a\",3,[false,true]]", false},
      {"includes as array", "{" + base + "\"version\":1,\"includes\":[false,true]}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(backup::parse_manifest(row.text).ok(), row.ok);
  }
}

TEST(BackupManifestTest, LocalStorageDocumentCheck) {
  struct Row {
    const char* text;
    const char* message;  // empty: accepted
  } rows[] = {
      {"{}", ""},
      {"{\"a\":\"1\",\"b\":\"\"}", ""},
      {"[]", "界面设置不是 JSON 对象"},
      {"null", "界面设置不是 JSON 对象"},
      {"{", "界面设置不是 JSON 对象"},
      {"{\"a\":\"1\",\"b\":2}", "界面设置的值必须是字符串"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto checked = backup::validate_localstorage_json(row.text);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().text(), row.message);
  }
}

TEST_F(BackupTest, ExportWritesTheEntriesInOrderReadableByIndependentTools) {
  const stdfs::path target = tmp_ / "out.tlbackup";
  write_text(target, "an older file");
  auto manifest = export_to(target, true, "{}");
  ASSERT_TRUE(manifest.ok()) << error::error_message(manifest.error());
  EXPECT_TRUE(manifest->includes.ebooks);
  EXPECT_TRUE(manifest->includes.local_storage);

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(names_in(data_, ".tlbackup-snapshot-").empty());
  EXPECT_TRUE(names_in(tmp_.path(), ".tlbackup-write-").empty());
  EXPECT_EQ(testing_support::unzip_test_status(target), 0);

  // Order and methods; the e-book entries' order among themselves is free.
  const auto listing = run({"zipinfo", "-1", target.string()}).out;
  EXPECT_TRUE(listing.starts_with("manifest.json\ndata.db\n")) << listing;
  EXPECT_TRUE(listing.ends_with("localstorage.json\n")) << listing;
  for (const char* name : {"ebooks/top.txt", "ebooks/h1/book.epub", "ebooks/h1/images/p.png"})
    EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << name;
  EXPECT_EQ(listing.find("link"), std::string::npos);

  const std::string verbose = run({"zipinfo", "-v", target.string()}).out;
  std::size_t stored = 0, deflated = 0, unix_mode = 0, pos = 0;
  while ((pos = verbose.find("compression method:", pos)) != std::string::npos) {
    const std::string line = verbose.substr(pos, verbose.find('\n', pos) - pos);
    stored += line.find("none (stored)") != std::string::npos;
    deflated += line.find("deflated") != std::string::npos;
    ++pos;
  }
  for (pos = 0;
       (pos = verbose.find("Unix file attributes (100644 octal)", pos)) != std::string::npos; ++pos)
    ++unix_mode;
  EXPECT_EQ(stored, 3u);
  EXPECT_EQ(deflated, 3u);
  EXPECT_EQ(unix_mode, 6u);
  // The times are UTC: zipinfo prints the file's own UTC field only for
  // extra fields, so compare the DOS time with the clock read as UTC.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char year[16];
  std::snprintf(year, sizeof year, "%d", utc.tm_year + 1900);
  EXPECT_NE(verbose.find(std::string("file last modified on (DOS date/time):          ") + year),
            std::string::npos);

  // The database entry stands alone and is sound.
  const stdfs::path out = tmp_ / "x";
  run({"unzip", "-q", target.string(), "data.db", "manifest.json", "-d", out.string()});
  EXPECT_EQ(run({"sqlite3", (out / "data.db").string(), "PRAGMA integrity_check"}).out, "ok\n");
  EXPECT_EQ(
      run({"sqlite3", (out / "data.db").string(), "SELECT value FROM settings WHERE key = 'theme'"})
          .out,
      "dark\n");
  const std::string pretty = read_text(out / "manifest.json");
  EXPECT_EQ(std::count(pretty.begin(), pretty.end(), '\n'), 9);
}

TEST_F(BackupTest, ExportWithoutBooksOrStorageHasTwoEntries) {
  const stdfs::path target = tmp_ / "plain.tlbackup";
  auto manifest = export_to(target, false);
  ASSERT_TRUE(manifest.ok());
  EXPECT_FALSE(manifest->includes.local_storage);
  EXPECT_EQ(run({"zipinfo", "-1", target.string()}).out, "manifest.json\ndata.db\n");
}

TEST_F(BackupTest, ExportRefusesTargetsThatWouldReplaceTheLibrary) {
  stdfs::create_directories(tmp_ / "elsewhere");
  stdfs::create_directory_symlink(data_, tmp_ / "alias");
  stdfs::create_hard_link(data_ / "velthorn.db", tmp_ / "elsewhere/hard.db");
  write_text(data_ / "velthorn.db-wal", "");
  const std::string d = data_.string();
  struct Row {
    std::string target;
    bool refused;
  } rows[] = {
      {d + "/velthorn.db", true},
      {d + "//./velthorn.db", true},
      {d + "/ebooks", true},
      {d + "/ebooks/h1/new.tlbackup", true},
      {(tmp_ / "alias/velthorn.db").string(), true},
      {(tmp_ / "alias/velthorn.db-wal").string(), true},
      {(tmp_ / "alias/ebooks/x").string(), true},
      {(tmp_ / "elsewhere/hard.db").string(), true},
      {d + "/.tlbackup-pending", true},
      {d + "/secret.key", true},
      {d + "/my.tlbackup", false},
      {(tmp_ / "elsewhere/b.tlbackup").string(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto exported = export_to(row.target, false);
    EXPECT_EQ(!exported.ok(), row.refused);
    if (!exported.ok() && row.refused) {
      EXPECT_EQ(error::error_message(exported.error()),
                "备份文件无效: 不能覆盖应用数据库或电子书资源");
    }
  }
  EXPECT_EQ(read_text(data_ / "velthorn.db").substr(0, 15), "SQLite format 3");
}

TEST_F(BackupTest, ExportFailuresLeaveNothingBehind) {
  auto missing_dir = export_to(tmp_ / "no/such/dir/x.tlbackup", true);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_TRUE(error::error_message(missing_dir.error()).starts_with("IO 错误: "));
  EXPECT_TRUE(names_in(data_, ".tlbackup-snapshot-").empty());

  auto too_big = export_to(tmp_ / "a.tlbackup", false, std::string(1048577, ' '));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(error::error_message(too_big.error()), "备份文件无效: 界面设置数据过大");
  EXPECT_FALSE(stdfs::exists(tmp_ / "a.tlbackup"));
}

// An export killed part-way must leave nothing under a name beside the
// user's target: the archive is unnamed until complete. What a killed export
// of another kind of file system left is swept by the next export there.
TEST_F(BackupTest, ConcurrentlyWrittenExportHasNoNameUntilItIsComplete) {
  const stdfs::path out = tmp_ / "out";
  stdfs::create_directories(out);
  // A process id that has just ended.
  pid_t child = 0;
  char true_path[] = "/bin/true";
  char* argv[] = {true_path, nullptr};
  ASSERT_EQ(::posix_spawn(&child, true_path, nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = ".tlbackup-write-" + std::to_string(child) + "-5.tmp";
  const std::string alive = ".tlbackup-write-1-6.tmp";  // process 1 always runs
  write_text(out / dead, "half an archive");
  write_text(out / alive, "another export under way");
  // The snapshot is a pipe: the writer waits on it with its archive file open.
  const stdfs::path snapshot = tmp_ / "snapshot.fifo";
  ASSERT_EQ(::mkfifo(snapshot.c_str(), 0600), 0);
  const backup::BackupManifest manifest = backup::new_manifest("0.2.4", false, false);
  auto writing = std::async(std::launch::async, [&] {
    return backup::write_archive(out / "x.tlbackup", snapshot, data_, manifest, std::nullopt);
  });
  const int feed = ::open(snapshot.c_str(), O_WRONLY | O_CLOEXEC);  // returns once it reads
  ASSERT_GE(feed, 0);
  EXPECT_EQ(names_in(out, ".tlbackup-write-"), (std::vector<std::string>{alive}));
  EXPECT_FALSE(stdfs::exists(out / "x.tlbackup"));
  ASSERT_EQ(::write(feed, "db", 2), 2);
  ::close(feed);
  auto written = writing.get();
  ASSERT_TRUE(written.ok()) << error::error_message(written.error());
  EXPECT_EQ(run({"unzip", "-p", (out / "x.tlbackup").string(), "data.db"}).out, "db");
  EXPECT_EQ(names_in(out, ".tlbackup-write-"), (std::vector<std::string>{alive}));
  struct stat st {};
  ASSERT_EQ(::stat((out / "x.tlbackup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupTest, ImportStagesTheExportedLibrary) {
  const std::string hash(64, 'e');
  {
    auto conn = store::db::Connection::open((data_ / "velthorn.db").string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        conn->exec_script("INSERT INTO feeds (url, title, created_at) VALUES ('ebook://epub/" +
                          hash + "', 'Book', 1)")
            .ok());
  }
  const stdfs::path archive = tmp_ / "b.tlbackup";
  ASSERT_TRUE(export_to(archive, true, "{\"k\":\"v\"}").ok());
  EXPECT_EQ(import_text(archive), "ok");
  const stdfs::path pending = data_ / ".tlbackup-pending";
  EXPECT_TRUE(backup::restore::pending_exists(data_));
  const std::string restore_json = read_text(pending / "restore.json");
  EXPECT_TRUE(restore_json.starts_with("{\"format\":\"tessaloom-backup\",\"version\":1,"));
  EXPECT_EQ(read_text(pending / "ebooks/h1/images/p.png"), "png");
  EXPECT_EQ(read_text(pending / "localstorage.json"), "{\"k\":\"v\"}");
  // The books its database owns, which a restore without books leaves live.
  EXPECT_EQ(read_text(pending / "owned-books.json"), "[\"" + hash + "\"]");
  EXPECT_TRUE(names_in(data_, ".tlbackup-restore-").empty());
  // A waiting restore refuses the next import and is left as it was.
  EXPECT_EQ(import_text(archive), "备份文件无效: 已有待恢复备份，请先重启或取消恢复");
  EXPECT_EQ(read_text(pending / "restore.json"), restore_json);
}

// The proxy's password is stored unsealed in the live settings; the copy in the
// archive keeps the address and loses the password, with no trace in the file.
TEST_F(BackupTest, ExportedDatabaseHoldsNoProxyPasswordOrLegacyKey) {
  {
    auto conn = store::db::Connection::open((data_ / "velthorn.db").string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec_script("INSERT INTO settings (key, value) VALUES "
                                  "('proxy_url', 'http://alice:pr0xy-s3cret@127.0.0.1:8080/'),"
                                  "('ai_api_key', 'sk-legacy-s3cret')")
                    .ok());
  }
  const stdfs::path target = tmp_ / "out.tlbackup";
  ASSERT_TRUE(export_to(target, false).ok());
  const stdfs::path unpacked = tmp_ / "unpacked";
  ASSERT_EQ(run({"unzip", "-qq", target.string(), "data.db", "-d", unpacked.string()}).exit_code,
            0);
  const std::string bytes = read_text(unpacked / "data.db");
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
  EXPECT_EQ(bytes.find("alice"), std::string::npos);
  auto copy = store::db::Connection::open((unpacked / "data.db").string());
  ASSERT_TRUE(copy.ok());
  auto proxy = copy->prepare("SELECT value FROM settings WHERE key = 'proxy_url'");
  ASSERT_TRUE(proxy.ok() && *proxy->step());
  EXPECT_EQ(*proxy->row().get_at<std::string>(0), "http://127.0.0.1:8080/");
  // The live library keeps what the proxy needs.
  auto live = store::db::Connection::open((data_ / "velthorn.db").string());
  ASSERT_TRUE(live.ok());
  auto kept = live->prepare("SELECT value FROM settings WHERE key = 'proxy_url'");
  ASSERT_TRUE(kept.ok() && *kept->step());
  EXPECT_EQ(*kept->row().get_at<std::string>(0), "http://alice:pr0xy-s3cret@127.0.0.1:8080/");
}

// The strip reads the setting as the proxy does: every spelling that the
// proxy would use with a password loses it, and the proxy stays the same.
TEST(BackupProxyStripTest, EverySpellingTheProxyReadsLosesItsPassword) {
  struct Row {
    const char* stored;
    const char* kept;
  } rows[] = {
      {"http://alice:s3cret@127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http:///u:s3cret@h", "http://h/"},
      {"http:/u:s3cret@h", "http://h/"},
      {"//u:s3cret@h:3128", "http://h:3128/"},
      {"u:s3cret@127.0.0.1:7897", "http://127.0.0.1:7897/"},
      {"  http://u:s3cret@h:81  ", "http://h:81/"},
      {"HTTP://u:s3cret@H", "http://h/"},
      {"socks5h://u:s3cret@h:1080", "socks5h://h:1080"},
      {"https://s3cret@h", "https://h/"},
      {"http://u:s3cret@[::1]:8080", "http://[::1]:8080/"},
      // No credentials: kept as typed.
      {"127.0.0.1:7897", "127.0.0.1:7897"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://h/?next=a@b", "http://h/?next=a@b"},
      // Nothing the proxy could use, and something that may be a secret: dropped.
      {"http://u:s3cret@ bad host", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    const std::string kept = backup::without_credentials(row.stored);
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(kept.find("s3cret"), std::string::npos);
    auto before = http::client::parse_proxy_url(row.stored);
    if (!before.ok()) continue;
    auto after = http::client::parse_proxy_url(kept);
    ASSERT_TRUE(after.ok()) << kept;
    EXPECT_TRUE(after->userinfo.empty());
    EXPECT_EQ(after->host, before->host);
    EXPECT_EQ(after->port, before->port);
    EXPECT_EQ(after->kind, before->kind);
  }
}

// Records the flushes and writes of a staging in order, paths relative to the
// directory it is staged in.
class FlushRecorder : public backup::fs::FileSystem {
 public:
  Result<void> sync_file(int fd, const stdfs::path& path) override {
    events.push_back("file " + below_staging(path));
    return FileSystem::sync_file(fd, path);
  }
  Result<void> sync_tree(const stdfs::path& dir) override {
    // What the flush covers: every regular file staged by now.
    std::size_t files = 0;
    for (const auto& item : stdfs::recursive_directory_iterator(dir))
      files += item.is_regular_file();
    events.push_back("tree " + below_staging(dir) + " " + std::to_string(files));
    return FileSystem::sync_tree(dir);
  }
  Result<void> write_atomic(const stdfs::path& target,
                            std::span<const std::uint8_t> bytes) override {
    events.push_back("write " + below_staging(target));
    return FileSystem::write_atomic(target, bytes);
  }
  std::vector<std::string> events;

 private:
  static std::string below_staging(const stdfs::path& path) {
    const std::string text = path.lexically_normal().string();
    const std::size_t at = text.find(".tlbackup-restore-");
    if (at == std::string::npos) return text;
    const std::size_t slash = text.find('/', at);
    return slash == std::string::npos ? "." : text.substr(slash + 1);
  }
};

// A power cut after the import must not leave a pending restore with empty
// books, and the flush must not cost one sync per file: the whole staging is
// flushed once its files and the migrated copy are written, before the marker.
TEST_F(BackupTest, ImportFlushesTheWholeStagingOnceBeforeItIsPending) {
  const stdfs::path archive = tmp_ / "b.tlbackup";
  ASSERT_TRUE(export_to(archive, true, "{\"k\":\"v\"}").ok());
  auto held = backup::restore::ImportLock::take(data_);
  ASSERT_TRUE(held.ok() && *held);
  FlushRecorder recorder;
  ASSERT_TRUE(backup::restore::stage_import(rt_, data_, archive, **held, recorder).ok());
  // data.db, three books and localstorage.json, then the list of the books it owns.
  const std::vector<std::string> expected = {"write localstorage.json", "tree . 5",
                                             "write owned-books.json", "tree . 6",
                                             "write restore.json"};
  EXPECT_EQ(recorder.events, expected);
  EXPECT_EQ(read_text(data_ / ".tlbackup-pending/ebooks/h1/book.epub"), "epub bytes");
}

// Archives made by Python's zipfile and Info-ZIP, each refused with its own
// text (or accepted), never leaving a staging directory behind.
TEST_F(BackupTest, HostileArchivesAreRefusedWithTheirTexts) {
  const stdfs::path made = tmp_ / "made";
  stdfs::create_directories(made);
  const auto maker = run({"python3", testing_support::fixtures_dir() + "/backup/make_archives.py",
                          (data_ / "velthorn.db").string(), made.string()});
  ASSERT_EQ(maker.exit_code, 0) << maker.err;
  const std::string bad = "备份文件无效: ";
  struct Row {
    const char* name;
    std::string text;  // "ok", an exact text, or a prefix ending in "…"
  } rows[] = {
      {"valid", "ok"},
      {"infozip_valid", "ok"},
      {"manifest_max", "ok"},
      {"msdos_host", "ok"},
      {"not_zip", bad + "不是有效的备份文件（zip 容器损坏）"},
      {"no_manifest", bad + "备份缺少 manifest.json"},
      {"manifest_large", bad + "manifest.json 过大"},
      {"manifest_bad", bad + "manifest.json 解析失败"},
      {"other_format", bad + "不是 Tessaloom 备份文件"},
      {"version_2", bad + "备份版本不受支持（version=2，本应用支持 1）"},
      {"no_data", bad + "备份缺少 data.db"},
      {"duplicate", bad + "不是有效的备份文件（zip 容器损坏）"},
      {"dotdot", bad + "备份中含非法路径"},
      {"absolute", bad + "备份中含非法路径"},
      {"ebooks_dotdot", bad + "备份中含非法电子书路径"},
      {"ebooks_colon", bad + "备份中含非法电子书路径"},
      {"symlink_python", bad + "备份中含符号链接"},
      {"infozip_symlink", bad + "备份中含符号链接"},
      {"same_path", "IO 错误: …"},
      {"ls_mismatch", bad + "界面设置与备份清单不一致"},
      {"ls_missing", bad + "界面设置与备份清单不一致"},
      {"ls_large", bad + "localstorage.json 过大"},
      {"ls_number", bad + "界面设置的值必须是字符串"},
      {"no_settings", bad + "不是完整有效的 Tessaloom 数据库"},
      {"quick_check", bad + "不是完整有效的 Tessaloom 数据库"},
      {"oversized", "IO 错误: …"},
      {"bomb", bad + "磁盘空间不足…"},
      {"zip64_wrap", bad + "备份中的文件大小无效"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = import_text(made / (std::string(row.name) + ".tlbackup"));
    expect_text(got, row.text);
    EXPECT_TRUE(names_in(data_, ".tlbackup-restore-").empty());
    if (got == "ok") {
      ASSERT_TRUE(backup::restore::remove_pending_dir(data_).ok());
    } else {
      EXPECT_FALSE(stdfs::exists(data_ / ".tlbackup-pending"));
    }
  }
}

}  // namespace core_backup_backup_test

namespace core_backup_backup_test {

// Notes how much a staging had written when the import removed it.
class RemovalRecorder : public backup::fs::FileSystem {
 public:
  Result<void> remove_path(const stdfs::path& path) override {
    if (path.filename().string().starts_with(".tlbackup-restore-")) {
      std::error_code ec;
      for (auto it = stdfs::recursive_directory_iterator(path, ec); !ec && it != stdfs::end(it);
           it.increment(ec)) {
        ++nodes;
        if (it->is_regular_file(ec)) staged_bytes += it->file_size(ec);
      }
    }
    return FileSystem::remove_path(path);
  }
  // A disk with this much free, when set.
  Result<Space> space(const stdfs::path& dir) override {
    Space real = TRY(FileSystem::space(dir));
    if (available) real.available = *available;
    return real;
  }
  std::uint64_t staged_bytes = 0;
  std::uint64_t nodes = 0;
  std::optional<std::uint64_t> available;
};

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class HostileBackupTest : public BackupTest {
 protected:
  // The shapes are made once for the suite, from a library of their own.
  static void SetUpTestSuite() {
    shapes_ = new testing_support::TempDir();
    const stdfs::path db = *shapes_ / "lib/velthorn.db";
    auto pool = store::open(db);
    ASSERT_TRUE(pool.ok());
    pool->close();
    const auto maker = run({"python3", testing_support::fixtures_dir() + "/backup/make_hostile.py",
                            db.string(), shapes_->path().string()});
    ASSERT_EQ(maker.exit_code, 0) << maker.err;
    db_size_ = stdfs::file_size(db);
  }
  static void TearDownTestSuite() {
    delete shapes_;
    shapes_ = nullptr;
  }
  void SetUp() override {
    BackupTest::SetUp();
    made_ = shapes_->path();
  }

  std::string import_with(backup::fs::FileSystem& fs, const stdfs::path& archive) {
    auto held = backup::restore::ImportLock::take(data_);
    if (!held.ok() || !*held) return "import lock not taken";
    auto staged = backup::restore::stage_import(rt_, data_, archive, **held, fs);
    if (staged.ok()) return "ok";
    return error::error_message(staged.error());
  }

  void expect_nothing_staged() {
    EXPECT_TRUE(names_in(data_, ".tlbackup-restore-").empty());
    EXPECT_FALSE(stdfs::exists(data_ / ".tlbackup-pending"));
  }

  stdfs::path made_;
  static inline testing_support::TempDir* shapes_ = nullptr;
  static inline std::uint64_t db_size_ = 0;
};

// Each would have been staged, and every start after the restore would have
// failed or worked on a library that undoes the user's writes.
TEST_F(HostileBackupTest, HostileDatabasesAreRefusedAndNothingIsStaged) {
  const std::string bad = "备份文件无效: ";
  struct Row {
    const char* name;
    std::string text;  // exact, or a prefix ending in "…"
  } rows[] = {
      {"db_no_folders", bad + "备份的数据库缺少表 folders"},
      {"db_feeds_two_columns", bad + "备份的数据库中表 feeds 与本程序所建的不同"},
      {"db_trigger_abort", bad + "备份的数据库含本程序不会建立的触发器 block_feeds"},
      {"db_trigger_settings", bad + "备份的数据库含本程序不会建立的触发器 wipe_feeds"},
      {"db_trigger_recursive", bad + "备份的数据库含本程序不会建立的触发器 articles_fts_au"},
      {"db_view", bad + "备份的数据库含本程序不会建立的视图 unread"},
      {"db_unique_index", bad + "备份的数据库含本程序不会建立的索引 one_article_per_feed"},
      {"db_lost_migration", bad + "备份的数据库…"},
      {"db_modified_migration",
       bad + "备份的数据库无法按本程序的启动步骤打开：数据库迁移失败: migration 1 was previously "
             "applied but has been modified"},
      {"db_corrupt_page", bad + "不是完整有效的 Tessaloom 数据库"},
      // A search index that cannot even be built again from the articles.
      {"db_fts_config", bad + "备份的数据库…"},
      // What its log holds would be silently lost.
      {"db_with_wal", bad + "备份含数据库日志文件 data.db-wal：其中的改动不会随 data.db 恢复，"
                            "请用本程序重新导出备份"},
  };
  const std::string live = read_text(data_ / "velthorn.db");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = import_text(made_ / (std::string(row.name) + ".tlbackup"));
    expect_text(got, row.text);
    expect_nothing_staged();
  }
  EXPECT_EQ(read_text(data_ / "velthorn.db"), live);
}

// The bounds come from what is written: the header of data.db, the bytes
// each entry owns, the depth of paths and the count the end record gives.
TEST_F(HostileBackupTest, ContainerShapesAreRefusedBeforeTheyWriteMuch) {
  const std::string bad = "备份文件无效: ";
  const std::uint64_t db_size = db_size_;
  struct Row {
    const char* name;
    std::string text;
    std::uint64_t max_written;
  } rows[] = {
      // 128 MiB of zeros behind a few hundred bytes.
      {"bzip2_bomb", bad + "data.db 不是 SQLite 数据库", 64u << 10},
      {"db_plus_zeros", bad + "data.db 比其数据库头所记的长度长", db_size + (64u << 10)},
      // A thousand names for one 1 MiB book.
      {"shared_data", bad + "备份中有条目共用同一段数据", 0},
      {"count_short", bad + "备份的条目数与其目录不符", 0},
      {"deep_path", bad + "备份中的电子书路径层级过深", db_size + (1u << 20)},
      // Not overlaps: what cannot be opened is missing or absent, as before.
      {"encrypted_data", bad + "备份缺少 data.db", 0},
      {"encrypted_ls", "ok", 0},
      // The real database with a stale page count, then 2 GiB of zeros in
      // 76 KB: stopped by what its compressed bytes can hold.
      {"stale_header_bomb", bad + "备份条目 data.db 解压后远大于其压缩数据，已停止读取",
       db_size + (64u << 20)},
      // The same with 600 KB of random rows, whose compressed bytes would let
      // 160 MiB of zeros through: held to the pages the header counts.
      {"stale_header_tail", bad + "data.db 比其数据库头所记的页数多出 64MB 以上",
       db_size + (1u << 20) + (64u << 20)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemovalRecorder recorder;
    // A disk far larger than any declared size: only what is written bounds it.
    recorder.available = 100ull << 30;
    const long rss_before = peak_rss_kib();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(import_with(recorder, made_ / (std::string(row.name) + ".tlbackup")), row.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_LT(peak_rss_kib() - rss_before, 500 << 10);
    EXPECT_LE(recorder.staged_bytes, row.max_written);
    if (row.text == "ok") {
      ASSERT_TRUE(backup::restore::remove_pending_dir(data_).ok());
    }
    expect_nothing_staged();
  }
}

// Accepted shapes that would have gone live broken or oversized: a search
// index of random bytes is built again from the articles (and the copy can
// store and search), a free list of zeroed pages is left behind, and a
// Deflate64 data.db reads like any other.
TEST_F(HostileBackupTest, StagedLibrariesStoreSearchAndHoldOnlyWhatTheyHold) {
  struct Row {
    const char* name;
    std::int64_t found;  // articles a search for "Shuttle" finds in the staged copy
  } rows[] = {{"db_fts_damaged", 30}, {"db_free_pages", 0}, {"deflate64_data", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const stdfs::path archive = made_ / (std::string(row.name) + ".tlbackup");
    ASSERT_EQ(import_text(archive), "ok");
    const stdfs::path staged = data_ / ".tlbackup-pending/data.db";
    EXPECT_LE(stdfs::file_size(staged), db_size_ + (256u << 10));
    {
      auto conn = store::db::Connection::open(staged.string());
      ASSERT_TRUE(conn.ok());
      EXPECT_TRUE(
          conn->exec_script("INSERT INTO articles_fts (articles_fts) VALUES ('integrity-check')")
              .ok());
      auto found =
          conn->prepare("SELECT count(*) FROM articles_fts WHERE articles_fts MATCH 'Shuttle'");
      ASSERT_TRUE(found.ok() && *found->step());
      EXPECT_EQ(*found->row().get_at<std::int64_t>(0), row.found);
      EXPECT_TRUE(backup::proof::probe_writes(*conn).ok());
      auto mark = conn->prepare(
          "SELECT value = (SELECT coalesce(max(id), 0) FROM articles) "
          "FROM settings WHERE key = 'fts_indexed_through'");
      ASSERT_TRUE(mark.ok() && *mark->step());
      EXPECT_EQ(*mark->row().get_at<std::int64_t>(0), 1);
    }
    ASSERT_TRUE(backup::restore::remove_pending_dir(data_).ok());
  }
}

// Entries that declare nothing still cost a block each on the disk: a disk
// that would keep less than the margin free refuses them, and one with room
// stages them with memory that does not grow with every directory made.
TEST_F(HostileBackupTest, EveryFileAndDirectoryIsChargedAgainstTheFreeSpace) {
  const stdfs::path archive = made_ / "wide_dirs.tlbackup";
  RemovalRecorder tight;
  tight.available = backup::bounds::kFreeSpaceMargin + db_size_ + (4u << 20);
  const std::string got = import_with(tight, archive);
  EXPECT_TRUE(got.starts_with("备份文件无效: 磁盘空间不足：暂存备份已占用")) << got;
  // 100 chains of 31 directories would take 12 MiB at 4 KiB a directory.
  EXPECT_LT(tight.nodes * 4096, 8u << 20);
  expect_nothing_staged();

  RemovalRecorder roomy;
  const long rss_before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(import_with(roomy, archive), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_LT(peak_rss_kib() - rss_before, 500 << 10);
  EXPECT_TRUE(stdfs::is_directory(data_ / ".tlbackup-pending/ebooks/d99/d0"));
}

// A FIFO would block the open for ever while the import holds its locks.
TEST_F(BackupTest, AFifoIsRefusedAtOnceAndTheLocksAreFreeAgain) {
  const stdfs::path fifo = tmp_ / "pipe.tlbackup";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string got = import_text(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(got.starts_with("IO 错误: ") && got.ends_with("不是普通文件")) << got;
  EXPECT_TRUE(names_in(data_, ".tlbackup-restore-").empty());
  auto held = backup::restore::ImportLock::take(data_);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->has_value());
  auto busy = backup::backup_lock().try_lock();
  EXPECT_TRUE(static_cast<bool>(busy));
}

// A copy from a program that had run fewer migrations is brought up to date
// and proven against the schema of this one, not refused for its age.
TEST_F(BackupTest, ABackupOfAnOlderSchemaIsProvenAndBroughtUpToDate) {
  const stdfs::path old_db = tmp_ / "old.db";
  {
    store::db::OpenOptions options;
    options.wal = false;
    auto conn = store::db::Connection::open(old_db.string(), options);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(store::migrations::run(*conn, store::migrations::embedded().first(10)).ok());
    ASSERT_TRUE(conn->exec_script("INSERT INTO feeds (url, title, created_at) "
                                  "VALUES ('https://old.test/f', 'Old', 1)")
                    .ok());
  }
  std::string archive_bytes;
  zip::Writer writer(
      [&](std::span<const std::uint8_t> bytes) -> Result<void> {
        archive_bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return error::ok();
      },
      1);
  ASSERT_TRUE(writer
                  .add("manifest.json",
                       backup::manifest_pretty(backup::new_manifest("0.1.0", false, false)))
                  .ok());
  ASSERT_TRUE(writer.add("data.db", read_text(old_db)).ok());
  ASSERT_TRUE(writer.finish().ok());
  write_text(tmp_ / "old.tlbackup", archive_bytes);

  EXPECT_EQ(import_text(tmp_ / "old.tlbackup"), "ok");
  auto staged = store::db::Connection::open((data_ / ".tlbackup-pending/data.db").string());
  ASSERT_TRUE(staged.ok());
  auto applied = staged->prepare("SELECT count(*) FROM schema_migrations");
  ASSERT_TRUE(applied.ok() && *applied->step());
  EXPECT_EQ(*applied->row().get_at<std::int64_t>(0),
            static_cast<std::int64_t>(store::migrations::embedded().size()));
  auto feeds =
      staged->prepare("SELECT count(*) FROM feeds WHERE is_system = 1 OR url LIKE '%old%'");
  ASSERT_TRUE(feeds.ok() && *feeds->step());
  EXPECT_EQ(*feeds->row().get_at<std::int64_t>(0), 2);
}

}  // namespace core_backup_backup_test

namespace core_backup_backup_test {

// A library that has been used: articles in the search index, a mark, and
// the planner's statistics that opening a large table takes. Its copy must
// pass the proof as it is.
TEST_F(BackupTest, ALivedInLibraryPassesTheProof) {
  {
    auto conn = store::db::Connection::open((data_ / "velthorn.db").string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        conn->exec_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 1200) INSERT INTO articles (feed_id, guid, title, "
                          "content_text, created_at, read) SELECT 1, 'g' || i, 'Title ' || i, "
                          "'text ' || i, i, i % 2 FROM n")
            .ok());
  }
  {
    // Opening again takes the statistics of the grown table.
    auto pool = store::open(data_ / "velthorn.db");
    ASSERT_TRUE(pool.ok());
    pool->close();
  }
  auto live = store::db::Connection::open((data_ / "velthorn.db").string());
  ASSERT_TRUE(live.ok());
  auto stats = live->prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'");
  ASSERT_TRUE(stats.ok() && *stats->step());
  EXPECT_EQ(*stats->row().get_at<std::int64_t>(0), 1);

  const stdfs::path archive = tmp_ / "lived.tlbackup";
  ASSERT_TRUE(export_to(archive, true).ok());
  EXPECT_EQ(import_text(archive), "ok");
}

}  // namespace core_backup_backup_test
