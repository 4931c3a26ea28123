/*
 * Drives the backup commands through a command table and compares their replies as raw JSON text,
 * so key order and escaping count as much as values. The fixture's tests run in process on a
 * temporary directory that holds both data and cache, and look for each effect in the files left
 * there or in the downloads offered to the shell. Tests of contention take the in-process backup
 * lock or the import lock between processes themselves, expect the busy reply and then release it.
 * What happens when a run ends needs a real process, so one test starts the program, talks to it
 * over HTTP and inspects its profile after exit.
 */
#include "app/commands/backup.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/lib/schemes.h"
#include "app/lib/setup.h"
#include "core/backup/backup.h"
#include "core/backup/restore.h"
#include "core/store/store.h"
#include "core/util/base64.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/dbus_session.h"
#include "tests/support/paths.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"

namespace app_commands_backup_test {

using nlohmann::json;
namespace stdfs = std::filesystem;

// The inner quotes belong to the value: replies are compared in their encoded form, where an error
// text is a JSON string.
const std::string kBusy = "\"备份操作正在进行 / Backup operation in progress\"";

// A file that cannot be opened reads as an empty string, so a comparison of two reads proves
// something only when the content is known not to be empty.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent directories first, since opening a stream for writing does not, and replaces
// whatever the file held before.
void write_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Registers just the backup commands in its own table and gives them a data directory with one
// feed and one e-book file, so an export has both database rows and e-book content to take.
class BackupCommandsTest : public testing_support::CommandTest {
 protected:
  BackupCommandsTest() {
    commands::backup::register_backup_commands(table_);
    app_.manage<lib::DataDir>(std::make_shared<lib::DataDir>(lib::DataDir{dir_.path()}));
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // Copied at once, because the setenv call below may invalidate the pointer that getenv
    // returned.
    if (cache) saved_cache_ = cache;
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://a.test/f', 'A', 1)");
    write_file(dir_ / "ebooks/h1/book.txt", "text");
  }
  // The environment belongs to the whole test process. Without this, later tests would inherit a
  // cache path inside a temporary directory that is no longer theirs.
  ~BackupCommandsTest() override {
    if (saved_cache_) {
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }

  // Exports with e-books to the given path. The default nullptr becomes a JSON null for
  // localstorageJson, which stands for an export without local storage; a string is passed on as
  // text.
  lib::Outcome export_to(const stdfs::path& path, json local_storage = nullptr) {
    return call(
        "export_backup",
        json{{"path", path.string()}, {"includeEbooks", true}, {"localstorageJson", local_storage}}
            .dump());
  }

  // Empty when the variable was not set at all, which the destructor must tell from a variable set
  // to an empty string: the first is unset again, the second is set back.
  std::optional<std::string> saved_cache_;
};

TEST_F(BackupCommandsTest, ProgramRegistersTheCommandsInTheirModes) {
  // Built by the program's own function and not taken from the fixture's table, so a command that
  // exists but was left out of the program's registration fails here.
  const lib::CommandTable program = lib::build_command_table();
  for (const char* name : {"export_backup", "prepare_backup_export", "import_backup",
                           "cancel_backup_restore", "take_backup_export", "import_backup_upload",
                           "backup_leftovers", "remove_backup_leftovers", "remove_backup_previous"})
    EXPECT_EQ(program.mode(name), lib::dispatch::Mode::Task) << name;
  for (const char* name : {"backup_status", "pending_localstorage", "confirm_localstorage_restore",
                           "backup_restore_report"})
    EXPECT_EQ(program.mode(name), lib::dispatch::Mode::Sync) << name;
}

TEST_F(BackupCommandsTest, ExportImportStatusAndCancelReplyWithTheirRecords) {
  EXPECT_EQ(call("backup_status").json, "{\"pending\":false}");
  const stdfs::path archive = dir_ / "out" / "b.tlbackup";
  // The test makes the target directory itself before exporting into it.
  stdfs::create_directories(archive.parent_path());
  const auto exported = export_to(archive, "{\"theme\":\"dark\"}");
  ASSERT_TRUE(exported.ok) << exported.json;
  const json manifest = json::parse(exported.json);
  // The expected text is written out in full to pin the key order. Only created_at changes from
  // run to run, so it is taken from the parsed reply and put back in its place.
  EXPECT_EQ(exported.json,
            "{\"format\":\"tessaloom-backup\",\"version\":1,\"app_version\":\"0.2.4\","
            "\"created_at\":" +
                std::to_string(manifest["created_at"].get<std::int64_t>()) +
                ",\"includes\":{\"ebooks\":true,\"localStorage\":true}}");

  const auto imported = call("import_backup", json{{"path", archive.string()}}.dump());
  ASSERT_TRUE(imported.ok) << imported.json;
  // The import answers with the manifest stored in the archive, byte for byte what the export
  // replied, and the staged restore.json holds the same text.
  EXPECT_EQ(imported.json, exported.json);
  EXPECT_EQ(read_file(dir_ / ".tlbackup-pending/restore.json"), exported.json);
  EXPECT_EQ(call("backup_status").json, "{\"pending\":true}");

  // A staged restore is not replaced by a second import: the caller has to restart or cancel
  // first, as the error says.
  const auto again = call("import_backup", json{{"path", archive.string()}}.dump());
  EXPECT_EQ(again.json, "\"备份文件无效: 已有待恢复备份，请先重启或取消恢复\"");
  EXPECT_EQ(call("cancel_backup_restore").json, "null");
  EXPECT_EQ(call("backup_status").json, "{\"pending\":false}");
  // Cancelling with nothing staged is no error, so a repeated cancel gets the same null.
  EXPECT_EQ(call("cancel_backup_restore").json, "null");
}

TEST_F(BackupCommandsTest, AnOperationInProgressMakesTheOthersBusy) {
  const stdfs::path archive = dir_ / "busy.tlbackup";
  // Holding the lock in the test stands in for a running operation, with no timing involved. The
  // commands answer busy at once and do not wait for it.
  auto held = backup::backup_lock().try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(export_to(archive).json, kBusy);
  EXPECT_EQ(call("prepare_backup_export", "{\"includeEbooks\":false}").json, kBusy);
  // The archive does not exist yet, and the reply is still the busy text: the lock is reported
  // ahead of the missing file.
  EXPECT_EQ(call("import_backup", json{{"path", archive.string()}}.dump()).json, kBusy);
  EXPECT_EQ(call("cancel_backup_restore").json, kBusy);
  // The refused export must not have created its target; once the lock is free, the same call
  // succeeds.
  EXPECT_FALSE(stdfs::exists(archive));
  held.unlock();
  EXPECT_TRUE(export_to(archive).ok);
}

// Another instance on the same data directory stages or cancels under the
// lock between processes; neither replaces the other's staging.
TEST_F(BackupCommandsTest, AnotherInstancesImportMakesImportAndCancelBusy) {
  const stdfs::path archive = dir_ / "b.tlbackup";
  ASSERT_TRUE(export_to(archive).ok);
  // The result is checked twice: ok() says the attempt itself worked, and the value inside says
  // whether the lock was obtained.
  auto other = backup::restore::ImportLock::take(dir_.path());
  ASSERT_TRUE(other.ok() && *other);
  EXPECT_EQ(call("import_backup", json{{"path", archive.string()}}.dump()).json, kBusy);
  EXPECT_EQ(call("cancel_backup_restore").json, kBusy);
  EXPECT_FALSE(backup::restore::pending_exists(dir_.path()));
  // Gives the lock back while the result object lives on, so the same import can now go through.
  other->reset();
  EXPECT_TRUE(call("import_backup", json{{"path", archive.string()}}.dump()).ok);
  EXPECT_TRUE(backup::restore::pending_exists(dir_.path()));
}

// Two exports started together on a database large enough to take a while.
TEST_F(BackupCommandsTest, SecondConcurrentExportGetsTheBusyText) {
  sql("CREATE TABLE filler (x BLOB)");
  // Yields 4000 rows of 8192 random bytes, about 33 MB, which keeps the snapshot step busy long
  // enough for the loop below to catch it.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
      "INSERT INTO filler SELECT randomblob(8192) FROM n");
  // Dispatched by hand, because the fixture's call() hands back an outcome and so would not return
  // before the first export had ended.
  std::promise<lib::Outcome> first;
  auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
  const std::string args =
      json{{"path", (dir_ / "one.tlbackup").string()}, {"includeEbooks", false}}.dump();
  // The snapshot file shows the first export under way, holding the lock.
  ASSERT_TRUE(table_.dispatch("export_backup", lib::dispatch::payload_from_text(args), "main",
                              context, rt_,
                              [&](lib::Outcome o) { first.set_value(std::move(o)); }));
  auto first_done = first.get_future();
  bool seen = false;
  // A wait of zero seconds only asks whether the export has finished. The loop thus ends either
  // when the snapshot file shows up or when the export is over, and cannot spin forever on an
  // export that was too quick.
  while (!seen && first_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    for (const auto& item : stdfs::directory_iterator(dir_.path()))
      seen |= item.path().filename().string().starts_with(".tlbackup-snapshot-");
  }
  ASSERT_TRUE(seen) << "the first export ended before it could be seen";
  // Uses another target path, so the refusal comes from the operation under way and not from a
  // clash over one file.
  EXPECT_EQ(export_to(dir_ / "two.tlbackup").json, kBusy);
  EXPECT_FALSE(stdfs::exists(dir_ / "two.tlbackup"));
  EXPECT_TRUE(first_done.get().ok);
}

TEST_F(BackupCommandsTest, ArgumentAndPathFailures) {
  // The doubled backslash leaves a JSON escape in the payload, so the path that arrives is a space
  // and a tab. A path of blanks counts as missing.
  EXPECT_EQ(call("export_backup", "{\"path\":\" \\t\",\"includeEbooks\":false}").json,
            "\"缺少导出路径 / Export path is required\"");
  // includeEbooks has no default: leaving it out fails the call.
  EXPECT_FALSE(call("export_backup", "{\"path\":\"x\"}").ok);
  // The target here is the database's own file in the data directory, which an export must refuse
  // to overwrite.
  EXPECT_EQ(call("export_backup",
                 json{{"path", (dir_ / "velthorn.db").string()}, {"includeEbooks", false}}.dump())
                .json,
            "\"备份文件无效: 不能覆盖应用数据库或电子书资源\"");
  EXPECT_FALSE(call("import_backup", "{}").ok);
  // A relative path is refused and repeated in the message, since what it means would depend on
  // the directory the program was started in.
  EXPECT_EQ(call("import_backup", "{\"path\":\"b.tlbackup\"}").json,
            "\"备份文件无效: 备份文件路径必须是完整的绝对路径：b.tlbackup\"");
}

TEST_F(BackupCommandsTest, PreparedExportIsHandedOverOnceAndRemoved) {
  const auto first = call("prepare_backup_export", "{\"includeEbooks\":true}");
  ASSERT_TRUE(first.ok) << first.json;
  const std::string path = json::parse(first.json).get<std::string>();
  EXPECT_EQ(path, (dir_ / "cache/com.velthorn.app/tessaloom-export.tlbackup").string());
  // A second prepare reuses the same path, so at most one prepared export lies there. The bytes
  // are read after it because it is this second archive that gets handed over.
  EXPECT_EQ(call("prepare_backup_export", "{\"includeEbooks\":false}").json, first.json);
  const std::string bytes = read_file(path);

  // Handed to the shell as a download of a file of its own, removed once
  // sent: the next prepare neither replaces it nor loses its own archive when
  // this download ends.
  const auto taken = call("take_backup_export");
  ASSERT_TRUE(taken.ok) << taken.json;
  EXPECT_EQ(json::parse(taken.json), "/__download/1");
  ASSERT_EQ(app_.offers.size(), 1u);
  const stdfs::path offered = app_.offers[0].file;
  // Staying in the same directory while taking a new name frees the fixed path for the next
  // prepare and leaves this download's file alone.
  EXPECT_EQ(offered.parent_path(), stdfs::path(path).parent_path());
  EXPECT_TRUE(offered.filename().string().starts_with("tessaloom-export-")) << offered;
  EXPECT_EQ(app_.offers[0].name, "tessaloom-backup.tlbackup");
  EXPECT_TRUE(app_.offers[0].remove_after);
  EXPECT_EQ(read_file(offered.string()), bytes);
  EXPECT_FALSE(stdfs::exists(path));
  // Taking consumes the prepared export: a second take finds nothing, replies with an error text
  // and adds no offer.
  EXPECT_EQ(call("take_backup_export").json,
            "\"" + std::string(commands::backup::kNothingPreparedText) + "\"");
  EXPECT_EQ(app_.offers.size(), 1u);

  ASSERT_TRUE(call("prepare_backup_export", "{\"includeEbooks\":false}").ok);
  ASSERT_TRUE(call("take_backup_export").ok);
  ASSERT_EQ(app_.offers.size(), 2u);
  EXPECT_NE(app_.offers[1].file, offered);
  EXPECT_TRUE(stdfs::exists(offered)) << "the first page's download is untouched";

  // A start removes the taken exports a gone run left behind, and only those.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  // An hour of age makes this offer stale for the sweep below, although the process that made it
  // is still running.
  stdfs::last_write_time(offered, old_time);
  // It shares the stem but lacks the hyphen that taken exports have after it. Made equally old, it
  // shows that the sweep goes by the name as well as the age.
  const stdfs::path other = stdfs::path(path).parent_path() / "tessaloom-export.notes";
  std::ofstream(other) << "x";
  stdfs::last_write_time(other, old_time);
  // A fresh one of a process that is gone goes too.
  const stdfs::path gone =
      stdfs::path(path).parent_path() / "tessaloom-export-999999999-ab.tlbackup";
  // Written just now, so age cannot be why it goes. The number in its name is far above the
  // largest process id Linux hands out, so no live process can match it.
  std::ofstream(gone) << "x";
  commands::backup::sweep_taken_exports();
  EXPECT_FALSE(stdfs::exists(offered));
  EXPECT_FALSE(stdfs::exists(gone));
  EXPECT_TRUE(stdfs::exists(app_.offers[1].file)) << "a fresh offer stays";
  EXPECT_TRUE(stdfs::exists(other));
  // The prepared export no page took goes at a start that holds the library alone.
  ASSERT_TRUE(call("prepare_backup_export", "{\"includeEbooks\":false}").ok);
  commands::backup::remove_prepared_export();
  EXPECT_FALSE(stdfs::exists(path));

  // The run's end removes the export it prepared, and not one that replaced it since.
  ASSERT_TRUE(call("prepare_backup_export", "{\"includeEbooks\":false}").ok);
  commands::backup::remove_export_prepared_by_this_run();
  EXPECT_FALSE(stdfs::exists(path));
  ASSERT_TRUE(call("prepare_backup_export", "{\"includeEbooks\":false}").ok);
  // Renaming keeps the run's own file in existence, so the file written next at the old path is
  // certainly a different one and not the same storage reused.
  const stdfs::path aside = path + ".aside";
  stdfs::rename(path, aside);
  std::ofstream(path) << "another instance's";
  commands::backup::remove_export_prepared_by_this_run();
  // The path is the one this run prepared, but the file there is not, so it has to survive the
  // clean-up.
  EXPECT_TRUE(stdfs::exists(path));
}

TEST_F(BackupCommandsTest, AnUploadedArchiveIsStagedLikeOneAtAPath) {
  // The name has no archive extension, as with an upload kept under a temporary name, so staging
  // must not depend on one.
  const stdfs::path upload = dir_ / "cache" / "upload-1-ab";
  stdfs::create_directories(upload.parent_path());
  const auto exported = export_to(upload);
  ASSERT_TRUE(exported.ok) << exported.json;
  // An empty path stands for a call that brought no file, which gets its own message instead of a
  // file error.
  EXPECT_EQ(call_upload("import_backup_upload", "{}", {}).json,
            "\"没有收到上传的备份文件 / No uploaded archive came with the call\"");
  const auto staged = call_upload("import_backup_upload", "{}", upload);
  ASSERT_TRUE(staged.ok) << staged.json;
  EXPECT_EQ(staged.json, exported.json);
  EXPECT_EQ(call("backup_status").json, "{\"pending\":true}");
}

TEST_F(BackupCommandsTest, LeftoversAreListedAndRemovedUnderTheLocks) {
  // The shape of an empty listing: previous is null, not left out, when no earlier library is
  // kept.
  const std::string none = "{\"items\":[],\"bytes\":0,\"previous\":null}";
  EXPECT_EQ(call("backup_leftovers").json, none);
  write_file(dir_ / ".tlbackup-rejected-5/data.db", "12345");
  write_file(dir_ / ".tlbackup-restore-6/data.db", "123");
  // The earlier library is reported apart from the items and is not in their total: items give 5 +
  // 3 = 8 bytes, while its own 11 stand under previous.
  write_file(dir_ / ".tlbackup-previous/velthorn.db", "old library");
  const std::string previous =
      "{\"name\":\".tlbackup-previous\",\"kind\":\"previous\",\"bytes\":11}";
  const std::string listed =
      "{\"items\":[{\"name\":\".tlbackup-rejected-5\",\"kind\":\"rejected\",\"bytes\":5},"
      "{\"name\":\".tlbackup-restore-6\",\"kind\":\"restore\",\"bytes\":3}],\"bytes\":8,"
      "\"previous\":" +
      previous + "}";
  EXPECT_EQ(call("backup_leftovers").json, listed);
  for (const char* removal : {"remove_backup_leftovers", "remove_backup_previous"}) {
    SCOPED_TRACE(removal);
    {
      // Each block's closing brace releases its lock, so the two refusals are tested one at a time
      // and the removals after the loop find both locks free.
      auto other = backup::restore::ImportLock::take(dir_.path());
      ASSERT_TRUE(other.ok() && *other);
      EXPECT_EQ(call(removal).json, kBusy);
    }
    {
      auto held = backup::backup_lock().try_lock();
      EXPECT_EQ(call(removal).json, kBusy);
    }
    // A refused removal must not have deleted part of the leftovers before it noticed the lock.
    EXPECT_EQ(call("backup_leftovers").json, listed);
  }
  // One click clears the leftovers, never the way back from the last restore.
  EXPECT_EQ(call("remove_backup_leftovers").json,
            "{\"items\":[],\"bytes\":0,\"previous\":" + previous + "}");
  EXPECT_FALSE(stdfs::exists(dir_ / ".tlbackup-rejected-5"));
  EXPECT_TRUE(stdfs::exists(dir_ / ".tlbackup-previous/velthorn.db"));
  EXPECT_EQ(call("remove_backup_previous").json, none);
  EXPECT_FALSE(stdfs::exists(dir_ / ".tlbackup-previous"));
}

// The program itself on the web host, on a profile of its own.
class RunningProgram {
 public:
  explicit RunningProgram(const stdfs::path& home) {
    // The complete environment of the child, so nothing of the developer's own profile or session
    // leaks in and everything it stores stays under `home`.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CACHE_HOME=" + (home / "cache").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string()};
    int out[2];
    // Close-on-exec keeps stray copies of the pipe out of started programs; a leftover write end
    // would keep the reader from ever seeing the end of the output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = testing_support::spawn_capturing({testing_support::program_path(), "--host", "web"}, env,
                                            out[1]);
    ::close(out[1]);
    const std::regex url_line(R"(^http://127\.0\.0\.1:(\d+)(/\?token=\w+)$)");
    std::string address;
    while (auto line = testing_support::read_line(out[0], std::chrono::seconds(60))) {
      said_ += *line + "\n";
      if (std::regex_match(*line, url_line)) {
        address = *line;
        break;
      }
    }
    // Kept open while it runs: what it writes later must not end it with SIGPIPE.
    output_ = out[0];
    std::smatch url;
    // Without a matching line the address is empty and the cookie stays empty, which makes up()
    // false.
    if (!std::regex_match(address, url, url_line)) return;
    port_ = std::stoi(url[1]);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto traded = client.Get(url[2].str());
    if (!traded) {
      said_ += "token trade: " + httplib::to_string(traded.error()) + "\n";
      return;
    }
    const std::string set = traded->get_header_value("Set-Cookie");
    said_ += "token trade: " + std::to_string(traded->status) + "\n";
    // Keeps the name=value pair and drops the attributes: "s=1; Path=/" becomes "s=1". With no
    // such header the result is empty, and up() is false.
    cookie_ = set.substr(0, set.find(';'));
  }
  // Stops the process only if wait() has not collected it already, so a test that fails half-way
  // leaves no program running.
  ~RunningProgram() {
    if (pid_ > 0) testing_support::stop_process(pid_);
    if (output_ >= 0) ::close(output_);
  }
  bool up() const { return !cookie_.empty(); }
  const std::string& said() const { return said_; }

  // Opens a client of its own for each call, so it can be used while an earlier request still
  // waits for its answer on another connection.
  httplib::Result command(const std::string& name, const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return client.Post(("/__cmd/" + name).c_str(), {{"Cookie", cookie_}}, body, "application/json");
  }
  // Sends the call and leaves its answer unread.
  void send_command(const std::string& name, const std::string& body) {
    // The connection is kept in a member because closing it here could look to the program like a
    // client that went away in the middle of its request.
    held_ = testing_support::raw_connect(port_);
    testing_support::raw_send(
        held_, "POST /__cmd/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nCookie: " + cookie_ + "\r\nContent-Type: application/json\r\n" +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Its exit status once it has ended.
  int wait() {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    // The process is reaped now and its id may be given to another, so it is forgotten and the
    // destructor will not signal it.
    pid_ = -1;
    if (held_ >= 0) ::close(held_);
    // Death by a signal gives -1, so an expected 0 means that the program caught the signal and
    // shut down in an orderly way.
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  // The connection of send_command, open until wait() closes it; -1 when there is none.
  int held_ = -1;
  int output_ = -1;
  std::string cookie_;
  std::string said_;
};

// Waits (up to 30 s) until a file whose name starts with `prefix` is created in `dir`.
bool wait_for_created(int inotify_fd, std::string_view prefix) {
  // One fixed deadline for the whole wait; with a fresh timeout per poll, a stream of unrelated
  // events could stretch it without end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{inotify_fd, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) end the wait as not created.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // One read can return several events back to back. A failed read gives -1, which skips the
    // inner loop and goes back to poll.
    const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The len field counts the padding zeros after the name, so the view is built from the C
      // string and ends at the first zero. Events on the watched directory itself have len 0 and
      // no name.
      if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) return true;
      // Records vary in size: with a 16-byte header and a len of 32, the next one starts 48 bytes
      // further on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// However the run ends (the page's close, SIGTERM, Ctrl-C), it takes with it
// the export it prepared for a page that never took it, and the snapshot of
// an export it was in the middle of.
TEST(BackupRunEndTest, TheRunsEndLeavesNoPreparedExportNorSnapshot) {
  const struct {
    const char* name;
    int signal;  // 0: the page closes its window
  } ends[] = {{"page close", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    testing_support::TempDir home;
    const stdfs::path data = home / "data/com.velthorn.app";
    {
      // Large enough for the export to take a while.
      auto pool = store::open(data / "velthorn.db");
      ASSERT_TRUE(pool.ok());
      ASSERT_TRUE(store::pool::execute(*pool,
                                       "INSERT INTO settings (key, value) VALUES ('bulk', "
                                       "randomblob(8000000))")
                      .ok());
      pool->close();
    }
    RunningProgram program(home.path());
    ASSERT_TRUE(program.up()) << program.said();
    // This first export completes and is not taken by any page. It is the file that the end of the
    // run has to remove.
    auto prepared = program.command("prepare_backup_export", "{\"includeEbooks\":false}");
    ASSERT_TRUE(prepared && prepared->status == 200);
    const stdfs::path exported = home / "cache/com.velthorn.app/tessaloom-export.tlbackup";
    ASSERT_TRUE(stdfs::exists(exported)) << prepared->body;

    // The watch is in place before the second export is sent, so its snapshot cannot appear
    // unnoticed.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_CREATE), 0);
    program.send_command("prepare_backup_export", "{\"includeEbooks\":false}");
    const bool snapshot_made = wait_for_created(watch, ".tlbackup-snapshot-");
    ::close(watch);
    // Proves that the program is in the middle of an export when it is told to end; otherwise the
    // check for leftover snapshots would show nothing.
    ASSERT_TRUE(snapshot_made);
    if (end.signal == 0) {
      auto closed = program.command("shell:window_close");
      EXPECT_TRUE(closed);
    } else {
      ASSERT_EQ(::kill(program.pid(), end.signal), 0);
    }
    // Files are looked at after the process has ended, since its clean-up may run up to the last
    // moment.
    EXPECT_EQ(program.wait(), 0);
    EXPECT_FALSE(stdfs::exists(exported));
    for (const auto& item : stdfs::directory_iterator(data))
      EXPECT_FALSE(item.path().filename().string().starts_with(".tlbackup-snapshot-"))
          << item.path();
  }
}

TEST_F(BackupCommandsTest, LocalStorageHandBack) {
  const stdfs::path file = dir_ / "pending-localstorage.json";
  EXPECT_EQ(call("pending_localstorage").json, "null");
  // The file's text comes back as one JSON string and is not parsed. An empty file gives an empty
  // string, unlike a missing file, which gives null. In the third row the file's own backslash
  // escape survives, itself escaped once more.
  struct Row {
    const char* content;
    const char* reply;
  } rows[] = {
      {"{}", "\"{}\""}, {"", "\"\""}, {"{\"k\":\"\\u00e9\"}", "\"{\\\"k\\\":\\\"\\\\u00e9\\\"}\""}};
  for (const Row& row : rows) {
    write_file(file, row.content);
    EXPECT_EQ(call("pending_localstorage").json, row.reply);
  }
  // These bytes are not valid UTF-8 and cannot become a JSON string. The call must fail and not
  // answer null, which would read as nothing to hand back.
  write_file(file, "\xff\xfe");
  const auto invalid = call("pending_localstorage");
  EXPECT_FALSE(invalid.ok);
  EXPECT_NE(invalid.json, "null");
  // Confirming removes the file even though its content was unreadable, and confirming again with
  // no file is no error.
  EXPECT_EQ(call("confirm_localstorage_restore").json, "null");
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(call("confirm_localstorage_restore").json, "null");
  EXPECT_EQ(call("backup_restore_report").json, "null");
}

}  // namespace app_commands_backup_test
