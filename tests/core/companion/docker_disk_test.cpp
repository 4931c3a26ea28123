/*
 * Tests the move of Docker Desktop's data directory (D in the comments) to another disk, where a
 * link takes its place. Scene builds a home directory in a temporary folder and a host whose
 * functions can be replaced one by one. A successful move stops Docker, waits for the files to be
 * released, copies, checks, flushes, writes a journal, renames D to a backup, links, restarts, and
 * deletes the backup once Docker Desktop answers. Failure tests break one step and check where the
 * data lies; recovery tests leave a journal behind and run the next start on it. The last groups
 * cover disk information, path rules and real permission errors.
 */
#include "core/companion/docker_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/counting_pacer.h"
#include "tests/support/fake_programs.h"
#include "tests/support/full_file_system.h"
#include "tests/support/temp_dir.h"

namespace core_companion_docker_disk_test {

namespace disk = companion::docker_disk;
namespace fs = std::filesystem;
using ms = std::chrono::milliseconds;
using Tree = std::map<std::string, std::string>;

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so a comparison against expected content fails instead
// of throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Regular files under `root` by relative path; empty when it is missing.
Tree tree_of(const fs::path& root) {
  Tree tree;
  // With an error code a missing root ends the walk quietly. A root that is itself a link is
  // followed, so the same call reads D before and after the move.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file() looks through links, so the second test is needed to keep linked files out
    // of the tree.
    if (it->is_regular_file() && !it->is_symlink())
      tree[fs::relative(it->path(), root).string()] = read(it->path());
  }
  return tree;
}

// symlink_status does not follow the link, so a dangling one still counts as a link.
bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// The sizes add up to 3000 + 1000 + 1 = 4001 bytes, a number many tests rely on. The hidden file
// shows up a copy that leaves out dot files.
const Tree kData = {{"Docker.raw", std::string(3000, 'd')},
                    {"main/ext4.vhdx", std::string(1000, 'v')},
                    {"main/.hidden", "h"}};

// A copy that runs as scripted steps, one per poll, so progress is exact.
class ScriptedCopy final : public disk::CopyJob {
 public:
  explicit ScriptedCopy(std::vector<std::function<bool()>> steps) : steps_(std::move(steps)) {}
  // The step's own return value is the answer: false asks for another poll. After the last step
  // the job counts as finished.
  bool finished() override { return next_ < steps_.size() ? steps_[next_++]() : true; }
  Result<void> outcome() override { return error::ok(); }

 private:
  std::vector<std::function<bool()>> steps_;
  std::size_t next_ = 0;
};

// One machine: a home with Docker's data directory, a target volume that
// the host calls another disk, a Docker Desktop that records its calls, and
// the log. use_real_docker() puts fake systemctl and docker on PATH instead.
class Scene {
 public:
  // Starts from the real host, so file operations act on real files, and replaces just what a test
  // machine cannot offer: volumes, free space and Docker. The replacements capture this scene, so
  // copies of the host still record here.
  Scene() {
    for (const auto& [name, content] : kData) write(data() / name, content);
    host = disk::system_disk_host();
    // Answers for HOME alone, so the tester's own environment cannot lead the code to a real
    // Docker directory.
    host.desktop.getenv = [this](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "HOME") return (root / "home").string();
      return std::nullopt;
    };
    // Both directories are in one temporary folder, so the true answer would have every move
    // refused.
    host.same_volume = [](const fs::path&, const fs::path&) { return false; };
    // Unknown free space does not block a move. Tests of the space check set their own value.
    host.free_bytes = [](const fs::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
    // The call is recorded before the failure is returned, so a stop that failed still appears in
    // the list of verbs.
    host.stop_docker = [this](companion::Pacer& p) -> Result<void> {
      docker.push_back("stop");
      p.sleep(companion::docker::kStopSettle);
      if (stop_fails) return Error::io("停止 Docker Desktop 失败：Access denied");
      return error::ok();
    };
    host.launch_docker = [this] {
      docker.push_back("start");
      return true;
    };
    host.engine_answer = [this] {
      using companion::docker::EngineKind;
      // With down_for = 2 two polls find no engine and the third gets the answer. A value of -1 is
      // neither zero nor counted down, so it stays silent for good.
      if (down_for == 0) return companion::docker::EngineAnswer{engine, "context desktop-linux"};
      if (down_for > 0) --down_for;
      return companion::docker::EngineAnswer{EngineKind::None, ""};
    };
  }

  void use_real_docker() {
    fakes.install("systemctl");
    fakes.install("docker");
    fakes.on("systemctl *", 0);
    // Takes just the three Docker functions from an untouched host; the volume answers set in the
    // constructor stay in force.
    const disk::DiskHost real = disk::system_disk_host();
    host.stop_docker = real.stop_docker;
    host.launch_docker = real.launch_docker;
    host.engine_answer = real.engine_answer;
  }
  fs::path data() const { return root / "home/.docker/desktop/vms/0/data"; }
  fs::path target() const { return root / "disk2/Docker"; }
  fs::path fresh() const { return target() / "wsl"; }
  fs::path log() const { return root / "docker-move.log"; }
  // The journal lies beside D, not inside it, so it stays in place when D is renamed or replaced
  // by a link.
  fs::path journal() const { return data().parent_path() / disk::kJournalName; }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data().parent_path()))
      if (e.path().filename().string().rfind("wsl.migrated-", 0) == 0) found.push_back(e.path());
    return found;
  }
  // Does nothing, because down_for starts at 0 and the engine answers by default. Calling it after
  // daemon_down() does not bring the engine back, which the failure tables depend on.
  void daemon_answers() {}
  void daemon_down() { down_for = -1; }

  // Fails the named host step at its `nth` call (1-based) with EACCES text.
  template <class Fn>
  void fail_at(Fn& step, int nth) {
    auto real = step;
    // The counter is shared, so copies of the wrapped function count together. Just the nth call
    // fails; earlier and later ones reach the real step.
    auto count = std::make_shared<int>(0);
    step = [real, count, nth](auto&&... args) -> Result<void> {
      if (++*count == nth) return Error::io("Permission denied (os error 13)");
      return real(args...);
    };
  }

  // The process dies right after D's rename: the link, the roll-back and the
  // journal's removal never happen. The host before the cut is returned.
  disk::DiskHost cut_after_the_rename() {
    // Must be called before move(). The returned host still works fully, and tests put it back to
    // play the next start.
    const disk::DiskHost whole = host;
    host.make_link = [](const fs::path&, const fs::path&) -> Result<void> {
      return Error::io("cut");
    };
    // The first rename moves D to its backup. The second would be the roll-back, and its failure
    // leaves D missing, as a killed process would.
    host.rename = [real = whole.rename, calls = std::make_shared<int>(0)](
                      const fs::path& from, const fs::path& to) -> Result<void> {
      if (++*calls > 1) return Error::io("cut");
      return real(from, to);
    };
    host.remove_file = [](const fs::path&) -> Result<void> { return Error::io("cut"); };
    return whole;
  }

  Result<std::string> move(const std::string& target_text) {
    return disk::move_docker_disk_blocking(
        host, target_text, [this](const disk::MoveProgress& p) { progress.push_back(p); }, log(),
        pacer);
  }
  // The spaces around the path are intended: the move has to trim them, since the tests compare
  // against the plain path.
  Result<std::string> move() { return move("  " + target().string() + "  "); }

  // Joins phase and percentage, such as "copy 50"; a phase without a percentage stands alone.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : progress)
      out.push_back(p.phase + (p.percent ? " " + std::to_string(*p.percent) : ""));
    return out;
  }
  // Docker Desktop's verbs in order ("stop", "start").
  std::vector<std::string> systemctl_calls() const { return docker; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  testing_support::TempDir root;
  testing_support::FakePrograms fakes;
  testing_support::CountingPacer pacer;
  disk::DiskHost host;
  std::vector<disk::MoveProgress> progress;
  std::vector<std::string> docker;
  int down_for = 0;  // daemon polls that fail first; -1: every one
  // The engine that answers once it does.
  companion::docker::EngineKind engine = companion::docker::EngineKind::Desktop;
  bool stop_fails = false;
};

// The move ends each error it returns with the path of the log, while the log line itself goes
// without it.
std::string with_log(const Scene& s, const std::string& text) {
  return text + "（详细日志：" + s.log().string() + "）";
}

TEST(DockerDiskMoveTest, MovesTheDataAndLeavesALinkInItsPlace) {
  Scene s;
  s.use_real_docker();
  // The first poll finds the engine down and the second finds Docker Desktop. That gives the "第 2
  // 轮" line, the two daemon pauses and the two "docker info" calls expected below.
  s.fakes.on("docker info *", 1, "", "down\n", "1");
  s.fakes.on("docker info --format {{.OperatingSystem}}", 0, "Docker Desktop\n");
  s.fakes.on("docker context show", 0, "desktop-linux\n");
  s.pacer.set_now(1700000123);
  // Measured before the move, while D is still a plain directory.
  const std::uint64_t size = disk::dir_size(s.data());
  // Half the bytes at the first poll, the rest at the second.
  s.host.start_copy = [&](const fs::path& from,
                          const fs::path& to) -> Result<std::unique_ptr<disk::CopyJob>> {
    return std::unique_ptr<disk::CopyJob>(
        std::make_unique<ScriptedCopy>(std::vector<std::function<bool()>>{
            [=] {
              // 2001 of 4001 bytes is just over half and reports as 50; 2000 bytes would be just
              // under it.
              write(to / "Docker.raw", read(from / "Docker.raw").substr(0, 2001));
              return false;
            },
            [=] {
              // The partial file goes first, then cp copies everything. The "/." copies the
              // contents of the directory, hidden files included, and not the directory itself.
              fs::remove(to / "Docker.raw");
              return std::system(
                         ("cp -a '" + from.string() + "/.' '" + to.string() + "'").c_str()) == 0;
            }}));
  };

  auto moved = s.move();
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(*moved, "已迁移到 " + s.fresh().string() + "（约 0.0 GB），Docker 已恢复运行");
  // There is no "copy 100": the phase changes to "link" once the copy is complete and checked.
  EXPECT_EQ(s.phases(),
            (std::vector<std::string>{"stop", "copy 0", "copy 50", "link", "restart", "cleanup"}));
  EXPECT_EQ(json::to_json(s.progress[0]), R"({"phase":"stop","percent":null})");
  EXPECT_EQ(json::to_json(s.progress[2]), R"({"phase":"copy","percent":50})");
  EXPECT_TRUE(is_link(s.data()));
  EXPECT_EQ(fs::read_symlink(s.data()), s.fresh());
  // Read through the link, so this proves that the old path still leads to all the data.
  EXPECT_EQ(tree_of(s.data()), kData);
  EXPECT_TRUE(s.backups().empty());
  // One copy pause lies between the two polls of the scripted copy. The two daemon pauses for two
  // probes show that a pause comes before each probe.
  EXPECT_EQ(s.pacer.pauses(), (std::vector<ms>{companion::docker::kStopSettle, disk::kCopyPoll,
                                               disk::kDaemonPause, disk::kDaemonPause}));
  const std::string gb = "0.0";
  EXPECT_EQ(
      s.log_lines(),
      (std::vector<std::string>{
          "开始迁移：" + s.data().string() + " → " + s.fresh().string() + "（" + gb +
              " GB，原位置非链接）",
          "已停止 Docker Desktop / WSL", "数据文件已解锁", "复制完成且校验一致", "新副本已写入磁盘",
          "链接已建立：" + s.data().string() + " → " + s.fresh().string(),
          "重启 Docker Desktop：launch=true", "daemon 在第 2 轮恢复", "迁移成功，旧副本已清理"}));
  EXPECT_EQ(read(s.log()).substr(0, 13), "[1700000123] ");
  const std::string engine = "docker info --format {{.OperatingSystem}}";
  // The context is asked for once, after the engine has named itself Docker Desktop; a silent
  // engine does not lead to that question.
  EXPECT_EQ(s.fakes.joined_calls(),
            (std::vector<std::string>{"systemctl --user stop docker-desktop",
                                      "systemctl --user start docker-desktop", engine, engine,
                                      "docker context show"}));
  EXPECT_EQ(size, 4001u);
}

TEST(DockerDiskMoveTest, RealCopyReportsRisingPercentagesBeforeTheLink) {
  Scene s;
  s.daemon_answers();
  auto moved = s.move();
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  // The shortest valid run has five reports: stop, copy 0, link, restart and cleanup. A fast copy
  // may finish before another percentage is sent.
  ASSERT_GE(s.progress.size(), 5u);
  EXPECT_EQ(s.phases().front(), "stop");
  EXPECT_EQ(s.phases()[1], "copy 0");
  int last = 0;
  std::size_t at = 2;
  for (; at < s.progress.size() && s.progress[at].phase == "copy"; ++at) {
    ASSERT_TRUE(s.progress[at].percent);
    EXPECT_GE(*s.progress[at].percent, last);
    // 100 is left out of the copy phase, so the display cannot look finished while the check and
    // the switch are still ahead.
    EXPECT_LE(*s.progress[at].percent, 99);
    last = *s.progress[at].percent;
  }
  const auto phases = s.phases();
  EXPECT_EQ(std::vector<std::string>(phases.begin() + at, phases.end()),
            (std::vector<std::string>{"link", "restart", "cleanup"}));
  EXPECT_EQ(tree_of(s.fresh()), kData);
}

// What a failure leaves: Docker's calls, D, the new copy and the backup.
TEST(DockerDiskMoveTest, EveryFailureLeavesWhatItShould) {
  // What must be found at the new location afterwards: nothing, what the user already had there,
  // or a complete copy.
  enum class Fresh { Absent, AsItWas, Copy, Partial };
  struct Row {
    const char* name;
    std::function<void(Scene&)> arrange;
    std::function<std::string(Scene&)> error;
    std::vector<std::string> docker;  // systemctl verbs in order
    Fresh fresh;
    bool restored_link = false;  // D is a link again (the earlier one)
  };
  // Separates the two stages of failure. A request refused by the early checks must not stop
  // Docker; every later failure has stopped it at least once.
  const std::vector<std::string> none, stopped = {"stop"};
  const Row rows[] = {
      {"no data directory", [](Scene& s) { fs::remove_all(s.data()); },
       [](Scene&) { return "未找到 Docker 数据目录（Docker Desktop 未安装？）"; }, none,
       Fresh::Absent},
      {"target not absolute", [](Scene&) {}, [](Scene&) { return "目标路径必须是绝对路径"; }, none,
       Fresh::Absent},
      {"same volume", [](Scene& s) { s.host.same_volume = [](auto&, auto&) { return true; }; },
       [](Scene&) { return "目标与当前位置在同一盘，迁移无法释放空间"; }, none, Fresh::Absent},
      {"N exists", [](Scene& s) { write(s.fresh() / "keep", "mine"); },
       [](Scene& s) { return "目标里已有 wsl 目录（" + s.fresh().string() + "），请换一个空目录"; },
       none, Fresh::AsItWas},
      {"too little free space",
       [](Scene& s) {
         // For 4001 bytes the move asks for 4201, so 4200 is the largest amount still refused. A
         // later test shows that 4201 passes.
         s.host.free_bytes = [](auto&) { return std::optional<std::uint64_t>(4001 + 200 - 1); };
       },
       [](Scene&) { return "目标盘剩余空间不足：需要约 0.0 GB，仅剩 0.0 GB"; }, none,
       Fresh::Absent},
      {"stopping Docker fails", [](Scene& s) { s.stop_fails = true; },
       [](Scene&) { return "停止 Docker Desktop 失败：Access denied，未做任何改动"; }, stopped,
       Fresh::Absent},
      {"disk files stay locked", [](Scene& s) { s.host.is_held = [](auto&) { return true; }; },
       [](Scene&) { return "Docker 数据文件仍被占用，请关闭 Docker Desktop 后重试"; }, stopped,
       Fresh::Absent},
      {"N cannot be created", [](Scene& s) { s.fail_at(s.host.create_dirs, 1); },
       [](Scene&) { return "创建目标目录失败：Permission denied (os error 13)"; }, stopped,
       Fresh::Absent},
      {"copy fails",
       [](Scene& s) {
         // A fake cp replaces the real one for this row. The user is told its exit code, and the
         // partly made target must be gone.
         s.fakes.install("cp");
         s.fakes.on("cp *", 1, "", "cp: disk full\n");
       },
       [](Scene&) { return "复制失败（cp 退出码 1），未做任何改动"; }, stopped, Fresh::Absent},
      {"sizes differ",
       [](Scene& s) {
         // This cp reports success but copies nothing, so only the comparison of sizes, 4001
         // against 0, can notice it.
         s.fakes.install("cp");
         s.fakes.on("cp *", 0);
       },
       [](Scene&) { return "复制校验失败（两边大小不一致），已清理目标目录，未做任何改动"; },
       stopped, Fresh::Absent},
      {"the copy cannot be flushed", [](Scene& s) { s.fail_at(s.host.flush, 1); },
       [](Scene&) {
         return "新副本写入磁盘失败：Permission denied (os error 13)，已清理目标目录，未做任何改动";
       },
       stopped, Fresh::Absent},
      // From here on a verified copy existed: a move that ends with D as it
      // was removes it, so the next move there is not refused.
      {"journal cannot be written", [](Scene& s) { s.fail_at(s.host.write_file, 1); },
       [](Scene&) { return "写入迁移记录失败：Permission denied (os error 13)（未做改动）"; },
       stopped, Fresh::Absent},
      {"backup rename fails", [](Scene& s) { s.fail_at(s.host.rename, 1); },
       [](Scene&) { return "备份原目录失败：Permission denied (os error 13)（未做改动）"; },
       stopped, Fresh::Absent},
      {"link cannot be created", [](Scene& s) { s.fail_at(s.host.make_link, 1); },
       [](Scene&) { return "创建目录链接失败：Permission denied (os error 13)，已还原"; }, stopped,
       Fresh::Absent},
      {"daemon stays away",
       [](Scene& s) { s.daemon_down(); },
       [](Scene&) { return "迁移后 Docker 未能正常启动，已自动还原到原位置"; },
       {"stop", "start", "stop", "start"},
       Fresh::Absent},
      {"only another engine answers",
       [](Scene& s) { s.engine = companion::docker::EngineKind::Other; },
       [](Scene&) { return "迁移后 Docker 未能正常启动，已自动还原到原位置"; },
       {"stop", "start", "stop", "start"},
       Fresh::Absent},
      {"the rolled-back copy cannot be removed",
       [](Scene& s) {
         s.fail_at(s.host.make_link, 1);
         // With the removal failing as well, the full copy stays behind. The message must name it,
         // because a later move to the same target would be refused while it exists.
         s.fail_at(s.host.remove_tree, 1);
       },
       [](Scene& s) {
         return "创建目录链接失败：Permission denied (os error "
                "13)，已还原；新副本未能删除，请手动删除 " +
                s.fresh().string();
       },
       stopped, Fresh::Copy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    // Runs before the trees are recorded, since a row may delete D or put files at the target.
    row.arrange(s);
    s.daemon_answers();
    const Tree before = tree_of(s.data());
    const Tree fresh_before = tree_of(s.fresh());
    // One row needs a relative path, so it is picked out by its name; the others use the normal
    // target.
    auto moved = std::string(row.name) == "target not absolute" ? s.move("disk2/Docker") : s.move();
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().text(), with_log(s, row.error(s)));
    // The failure is the last thing logged, after any lines about the roll-back.
    EXPECT_EQ(s.log_lines().back(), "迁移失败：" + row.error(s));
    EXPECT_EQ(s.systemctl_calls(), row.docker);
    EXPECT_FALSE(is_link(s.data()));
    // The central promise of the table: whatever failed, D holds what it held before.
    EXPECT_EQ(tree_of(s.data()), before);
    EXPECT_TRUE(s.backups().empty());
    EXPECT_FALSE(fs::exists(s.journal())) << "an ended move leaves no journal";
    switch (row.fresh) {
      case Fresh::Absent:
        EXPECT_FALSE(fs::exists(s.fresh()));
        break;
      case Fresh::AsItWas:
        EXPECT_EQ(tree_of(s.fresh()), fresh_before);
        break;
      case Fresh::Copy:
        EXPECT_EQ(tree_of(s.fresh()), kData);
        break;
      case Fresh::Partial:
        break;
    }
  }
}

TEST(DockerDiskMoveTest, UnlockWaitPausesUntilTheLockGoes) {
  {
    Scene s;
    s.daemon_answers();
    int probes = 0;
    // The file is held for three probes and free at the fourth, so three pauses are expected.
    s.host.is_held = [&](const fs::path&) { return ++probes < 4; };
    ASSERT_TRUE(s.move().ok());
    EXPECT_EQ(probes, 4);
    const auto pauses = s.pacer.pauses();
    // The first pause belongs to stopping Docker, so the unlock pauses start at index 1.
    EXPECT_EQ(std::vector<ms>(pauses.begin() + 1, pauses.begin() + 4),
              std::vector<ms>(3, disk::kUnlockPause));
  }
  {
    Scene locked;
    locked.host.is_held = [](auto&) { return true; };
    ASSERT_FALSE(locked.move().ok());
    std::vector<ms> expected{companion::docker::kStopSettle};
    // A lock that never goes costs every allowed pause. No copy pause follows, which shows that
    // copying did not begin.
    expected.insert(expected.end(), disk::kUnlockAttempts, disk::kUnlockPause);
    EXPECT_EQ(locked.pacer.pauses(), expected);
  }
}

TEST(DockerDiskMoveTest, DaemonWaitCountsItsPausesAndGivesUpAfterFortyEight) {
  auto daemon_pauses = [](const Scene& s) {
    const auto all = s.pacer.pauses();
    return std::count(all.begin(), all.end(), disk::kDaemonPause);
  };
  {
    Scene s;
    s.down_for = 2;
    ASSERT_TRUE(s.move().ok());
    // Two silent probes and one answer make three pauses, because each probe is preceded by one.
    // The log counts the same way and names round 3.
    EXPECT_EQ(daemon_pauses(s), 3);
    const auto lines = s.log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "daemon 在第 3 轮恢复"), lines.end());
  }
  {
    Scene s;
    s.daemon_down();
    ASSERT_FALSE(s.move().ok());
    // The wait is limited to a fixed number of attempts, after which the roll-back begins.
    EXPECT_EQ(daemon_pauses(s), disk::kDaemonAttempts);
    const auto lines = s.log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "daemon 4 分钟内未恢复，开始回滚"),
              lines.end());
  }
}

TEST(DockerDiskMoveTest, LockProbeSeesAnotherOpenFileDescriptionsLock) {
  testing_support::TempDir dir;
  write(dir / "Docker.raw", "x");
  const auto host = disk::system_disk_host();
  EXPECT_FALSE(host.is_held(dir / "Docker.raw"));
  const int fd = ::open((dir / "Docker.raw").c_str(), O_RDONLY);
  // Zero-initialised because Linux requires l_pid to be 0 for locks owned by an open file
  // description.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  // Byte 100 lies past the end of this one-byte file, which is allowed for locks. The probe must
  // therefore look beyond the file's current length.
  lock.l_start = 100;
  lock.l_len = 1;
  // Such a lock belongs to the open file and not to the process, so it conflicts even with a probe
  // in this same process. An ordinary POSIX lock would not, and the test would show nothing.
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  EXPECT_TRUE(host.is_held(dir / "Docker.raw"));
  ::close(fd);
  // Closing the last descriptor drops the lock, so the next probe finds the file free.
  EXPECT_FALSE(host.is_held(dir / "Docker.raw"));
}

// The journal's temporary name is not shown, but a full disk under it keeps
// its code through the move's words: the user is told the disk is full.
TEST(DockerDiskMoveTest, AFullDiskForTheJournalIsNamedAsSuch) {
  testing_support::FullFileSystem full;
  // Skipped where such a file system cannot be set up.
  if (!full.ok()) GTEST_SKIP() << full.why();
  Scene s;
  // Just the journal goes to the full disk, through the real writing function, so the error comes
  // from the system and not from a prepared text.
  s.host.write_file = [real = s.host.write_file, &full](const fs::path& file,
                                                        std::string_view content) {
    return real(full / file.filename(), content);
  };
  auto moved = s.move();
  ASSERT_FALSE(moved.ok());
  // The kind of error must survive the added words: it puts the advice to free some space in front
  // of the move's own text.
  EXPECT_EQ(error::error_message(moved.error()),
            "IO 错误: 磁盘已满，请腾出空间后重试：" +
                with_log(s, "写入迁移记录失败：No space left on device（未做改动）"));
  EXPECT_EQ(tree_of(s.data()), kData);
}

TEST(DockerDiskMoveTest, FreeSpaceExactlyEnoughPasses) {
  Scene s;
  s.daemon_answers();
  // Exactly the required amount, one byte more than the refused row in the failure table, so the
  // limit itself is accepted.
  s.host.free_bytes = [](auto&) { return std::optional<std::uint64_t>(4001 + 200); };
  ASSERT_TRUE(s.move().ok());
  EXPECT_EQ(s.log_lines()[1], "目标盘剩余 0.0 GB");
}

// Such a target would copy the directory into itself. It is refused during the early checks, so
// Docker is not stopped.
TEST(DockerDiskMoveTest, TargetInsideTheDataIsRefused) {
  Scene s;
  auto moved = s.move((s.data() / "sub").string());
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().text(), with_log(s, "目标不能位于 Docker 数据目录之内"));
  EXPECT_TRUE(s.systemctl_calls().empty());
}

TEST(DockerDiskMoveTest, FailingRollbacksSayWhereTheDataIs) {
  struct Row {
    const char* name;
    std::function<void(Scene&)> arrange;
    std::string error_head;
    bool data_at_backup;
  } rows[] = {
      {"link, then rename back",
       [](Scene& s) {
         s.fail_at(s.host.make_link, 1);
         // The first rename makes the backup and must work. The second is the roll-back, and its
         // failure leaves the data in the backup.
         s.fail_at(s.host.rename, 2);
       },
       "创建目录链接失败：Permission denied (os error 13)；还原失败：Permission denied (os error "
       "13)，数据现在位于 ",
       true},
      {"daemon, then rename back",
       [](Scene& s) {
         s.daemon_down();
         s.fail_at(s.host.rename, 2);
       },
       "迁移后 Docker 未能正常启动，自动还原失败：Permission denied (os error 13)，数据现在位于 ",
       true},
      {"daemon, then the new link stays",
       [](Scene& s) {
         s.daemon_down();
         // While the new link cannot be taken away, the backup cannot return to D's place, so the
         // data stays there.
         s.fail_at(s.host.remove_link, 1);
       },
       "迁移后 Docker 未能正常启动，自动还原失败：移除新链接失败：Permission denied (os error "
       "13)，数据现在位于 ",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    row.arrange(s);
    s.daemon_answers();
    auto moved = s.move();
    ASSERT_FALSE(moved.ok());
    ASSERT_EQ(s.backups().size(), 1u);
    // With both copies still on disk, the message has to name both places for the user to sort it
    // out.
    const std::string where = s.backups()[0].string() + "，新副本位于 " + s.fresh().string();
    EXPECT_EQ(moved.error().text(), with_log(s, row.error_head + where));
    // Claiming that the data was restored would be false here and could lead the user to delete
    // the wrong copy.
    EXPECT_EQ(moved.error().text().find("已还原"), std::string::npos);
    EXPECT_EQ(tree_of(s.backups()[0]), kData);
    EXPECT_EQ(tree_of(s.fresh()), kData);
    const auto lines = s.log_lines();
    // The location is also logged, on the line just before the closing failure line.
    EXPECT_NE(lines[lines.size() - 2].find(where), std::string::npos) << lines[lines.size() - 2];
  }
}

TEST(DockerDiskMoveTest, AnotherEngineNeverGetsTheOldCopyDeleted) {
  Scene s;
  // An engine that is not Docker Desktop's says nothing about the moved data. It counts as no
  // answer, so the move is rolled back and the original kept.
  s.engine = companion::docker::EngineKind::Other;
  ASSERT_FALSE(s.move().ok());
  const auto lines = s.log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "应答的不是 Docker Desktop 的引擎（context desktop-linux），继续等待"),
            1)
      << "logged once, not at every poll";
  EXPECT_EQ(tree_of(s.data()), kData);
}

// Two copies of a live disk image tear it: while one move runs, a second is
// refused at once and changes nothing.
TEST(DockerDiskMoveTest, ConcurrentSecondMoveIsRefused) {
  Scene s;
  // `stopping` tells the test that the first move is under way; `go_on` holds it there until the
  // second has been tried.
  std::promise<void> stopping, go_on;
  auto stop = s.host.stop_docker;
  // `stop` is captured by value because the new function takes the place of the one it calls. The
  // promise can be set once, so this works just for a move that stops Docker a single time.
  s.host.stop_docker = [&, stop](companion::Pacer& p) {
    stopping.set_value();
    go_on.get_future().wait();
    return stop(p);
  };
  std::thread first([&] { EXPECT_TRUE(s.move().ok()); });
  // Waits until the first move is inside its stop step. Trying earlier could let the second move
  // win the race.
  stopping.get_future().wait();

  testing_support::CountingPacer second_pacer;
  disk::DiskHost second = s.host;
  second.stop_docker = [](companion::Pacer&) -> Result<void> {
    ADD_FAILURE() << "the second move must not stop Docker";
    return error::ok();
  };
  // Another target directory, so the refusal comes from the running move and not from an existing
  // directory. The missing progress callback is accepted.
  auto refused = disk::move_docker_disk_blocking(second, s.target().string() + "2", nullptr,
                                                 s.log(), second_pacer);
  go_on.set_value();
  // Joined before the fatal assertions: one that returned from the test with the thread still
  // running would end the whole program.
  first.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            with_log(s, "已有一次 Docker 数据迁移正在进行，请等它结束后再试"));
  EXPECT_FALSE(fs::exists(s.target().string() + "2"));
  EXPECT_EQ(fs::read_symlink(s.data()), s.fresh());
}

// A crash at any step of the move, then the next start: the data is found at
// the old place or linked at the new one, never half way, and no journal or
// backup is left. The cut host stops doing anything from its Nth changing
// call on, as a killed process would.
TEST(DockerDiskMoveTest, CutAtEveryStepIsFinishedOrUndoneByTheNextStart) {
  // Each cut position runs twice, with Docker Desktop answering at the next start and with it
  // silent, because the recovery decides by that answer.
  for (int cut_at = 1; cut_at <= 12; ++cut_at) {
    for (const bool engine_back : {true, false}) {
      SCOPED_TRACE("cut at step " + std::to_string(cut_at) +
                   (engine_back ? ", Docker back" : ", Docker away"));
      Scene s;
      // Kept unharmed to play the next start, as the process that was killed is not the one that
      // recovers.
      const disk::DiskHost whole = s.host;
      auto steps = std::make_shared<int>(0);
      // One counter is shared by all changing steps. With cut_at = 3 the first two calls work, and
      // the third and all later ones fail, so the dying move cannot roll anything back.
      auto dead = [steps, cut_at] { return ++*steps >= cut_at; };
      auto cut = [&](auto& fn) {
        auto real = fn;
        fn = [real, dead](auto&&... args) -> Result<void> {
          if (dead()) return Error::io("cut");
          return real(args...);
        };
      };
      cut(s.host.stop_docker);
      cut(s.host.create_dirs);
      cut(s.host.rename);
      cut(s.host.remove_link);
      cut(s.host.make_link);
      cut(s.host.remove_tree);
      cut(s.host.flush);
      cut(s.host.write_file);
      cut(s.host.remove_file);
      // launch_docker returns a plain bool, so it cannot go through `cut`; a dead process reports
      // false.
      s.host.launch_docker = [real = whole.launch_docker, dead] { return !dead() && real(); };
      s.host.start_copy = [real = whole.start_copy, dead](
                              const fs::path& from,
                              const fs::path& to) -> Result<std::unique_ptr<disk::CopyJob>> {
        if (dead()) return Error::io("cut");
        return real(from, to);
      };
      (void)s.move();

      testing_support::CountingPacer restarted;
      disk::DiskHost next_start = whole;
      next_start.engine_answer = [engine_back] {
        using companion::docker::EngineKind;
        return companion::docker::EngineAnswer{engine_back ? EngineKind::Desktop : EngineKind::None,
                                               ""};
      };
      auto recovered = disk::recover_interrupted_move(next_start, s.log(), restarted);
      // The recovery may fail in one state only: D already links to the copy, but no engine has
      // confirmed it. The checks inside require that nothing was undone, then let the engine
      // answer and recover again.
      if (!engine_back && !recovered.ok()) {
        // D links to the copy and Docker never proved it: the start waited as
        // the move waits, then kept the journal, with the data reachable.
        EXPECT_TRUE(fs::exists(s.journal()));
        EXPECT_EQ(tree_of(s.data()), kData);
        EXPECT_EQ(fs::read_symlink(s.data()), s.fresh());
        const auto pauses = restarted.pauses();
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), disk::kDaemonPause),
                  disk::kDaemonAttempts);
        next_start.engine_answer = [] {
          return companion::docker::EngineAnswer{companion::docker::EngineKind::Desktop, ""};
        };
        recovered = disk::recover_interrupted_move(next_start, s.log(), restarted);
      }
      ASSERT_TRUE(recovered.ok()) << recovered.error().text();
      EXPECT_EQ(tree_of(s.data()), kData);
      EXPECT_TRUE(s.backups().empty());
      EXPECT_FALSE(fs::exists(s.journal()));
      if (is_link(s.data())) {
        EXPECT_EQ(fs::read_symlink(s.data()), s.fresh());
      }
      // Success with an empty value means that there was no journal to act on.
      EXPECT_TRUE(disk::recover_interrupted_move(next_start, s.log(), restarted)->has_value() ==
                  false)
          << "a second start has nothing left to do";
    }
  }
}

// The next move recovers first, then moves as asked.
TEST(DockerDiskMoveTest, NextMoveUndoesACutBetweenTheRenameAndTheLink) {
  Scene s;
  const disk::DiskHost whole = s.cut_after_the_rename();
  (void)s.move();
  ASSERT_FALSE(fs::exists(s.data())) << "the cut left D renamed away";
  ASSERT_TRUE(fs::exists(s.journal()));

  s.host = whole;
  // Clears any copy left at the target, so the new move is not refused for an existing wsl
  // directory. A missing path is no error here.
  fs::remove_all(s.fresh());
  auto moved = s.move();
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  const auto lines = s.log_lines();
  // The recovery is logged before the new move does its work, and the results below belong to that
  // new move.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "上次迁移在切换存储位置时中断，已还原到原位置"),
            lines.end());
  EXPECT_EQ(tree_of(s.data()), kData);
  EXPECT_EQ(fs::read_symlink(s.data()), s.fresh());
  EXPECT_FALSE(fs::exists(s.journal()));
}

TEST(DockerDiskMoveTest, SecondMoveReplacesTheLinkAndClearsTheEarlierCopy) {
  Scene s;
  s.daemon_answers();
  ASSERT_TRUE(s.move().ok());
  const fs::path first = s.fresh();
  // A different directory, so that the earlier copy and the new one can be told apart.
  const fs::path second_target = s.root / "disk3/D";
  auto moved = s.move(second_target.string());
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(fs::read_symlink(s.data()), second_target / "wsl");
  EXPECT_EQ(tree_of(s.data()), kData);
  EXPECT_TRUE(s.backups().empty());
  // After the second move the source is the earlier copy, not D. It has to be deleted as well, or
  // each move would leave a full set of data behind.
  EXPECT_FALSE(fs::exists(first));
  const auto lines = s.log_lines();
  // The start line names the place the link led to and notes that D was already a link.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "开始迁移：" + first.string() + " → " + (second_target / "wsl").string() +
                          "（0.0 GB，原位置已是链接）"),
            lines.end());
  EXPECT_EQ(lines.back(), "迁移成功，原位置的旧副本已清理：" + first.string());
  // The log holds both moves. This wording belongs to the first one, whose old copy was a backup
  // beside D; the second ends with a line naming the earlier location.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "迁移成功，旧副本已清理"), 1);
}

// Here D is already a link, so undoing means putting the old link back. In the first row that link
// was not even removed, so the message does not speak of restoring.
TEST(DockerDiskMoveTest, LinkedMoveRollbacksRestoreTheEarlierLink) {
  struct Row {
    const char* name;
    std::function<void(Scene&)> arrange;
    std::string error;
  } rows[] = {
      {"old link cannot be removed", [](Scene& s) { s.fail_at(s.host.remove_link, 1); },
       "移除旧链接失败：Permission denied (os error 13)"},
      {"new link cannot be made", [](Scene& s) { s.fail_at(s.host.make_link, 1); },
       "创建目录链接失败：Permission denied (os error 13)，已还原"},
      {"daemon stays away", [](Scene& s) { s.daemon_down(); },
       "迁移后 Docker 未能正常启动，已自动还原到原位置"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    // An earlier move left a relative link: resolved against D's parent.
    fs::rename(s.data(), s.root / "home/.docker/desktop/vms/0/elsewhere");
    fs::create_directory_symlink("elsewhere", s.data());
    row.arrange(s);
    s.daemon_answers();
    auto moved = s.move();
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().text(), with_log(s, row.error));
    // The link text must return exactly as it was, still relative, and not as the absolute path it
    // resolves to.
    EXPECT_EQ(fs::read_symlink(s.data()), "elsewhere");
    EXPECT_EQ(tree_of(s.data()), kData);
  }
}

// The copy reaches the disk after it has been checked and before D gives way
// to the link: a power cut after the old copy goes cannot find it in holes.
TEST(DockerDiskMoveTest, TheCopyIsFlushedAfterTheCheckAndBeforeTheLink) {
  Scene s;
  std::vector<std::string> steps;
  const disk::DiskHost whole = s.host;
  s.host.flush = [&, real = whole.flush](const fs::path& dir) {
    // Records the size at the moment of the flush. A flush that ran before the copy was complete
    // would show less than 4001.
    steps.push_back("flush " + dir.string() + " " + std::to_string(disk::dir_size(dir)));
    return real(dir);
  };
  s.host.write_file = [&, real = whole.write_file](const fs::path& file, std::string_view text) {
    steps.push_back("journal");
    return real(file, text);
  };
  s.host.make_link = [&, real = whole.make_link](const fs::path& link, const fs::path& target) {
    steps.push_back("link");
    return real(link, target);
  };
  ASSERT_TRUE(s.move().ok());
  // More steps may follow the link, so just the first three are fixed.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[0],
            "flush " + s.fresh().string() + " " + std::to_string(disk::dir_size(s.data())))
      << "the whole verified copy";
  EXPECT_EQ(steps[1], "journal");
  EXPECT_EQ(steps[2], "link");
}

// A move cut while Docker restarted: D links to the copy, the old data waits
// in its backup, the journal says "waiting". Made by a roll-back whose stop
// of Docker Desktop fails: no link is taken from a machine that may run.
void leave_a_waiting_move(Scene& s) {
  s.daemon_down();
  // The first stop is the move's own and the second belongs to the roll-back. The failure is then
  // used up, so stops in a later recovery work again.
  s.fail_at(s.host.stop_docker, 2);
  auto moved = s.move();
  // A fatal assertion in a helper leaves just the helper; the calling test goes on and would fail
  // at its own checks.
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().text().find("迁移后 Docker 未能正常启动，且未能停止 Docker："),
            std::string::npos)
      << moved.error().text();
  EXPECT_NE(moved.error().text().find("未做还原：数据目录仍链接到 " + s.fresh().string()),
            std::string::npos);
  ASSERT_TRUE(fs::exists(s.journal()));
  ASSERT_EQ(fs::read_symlink(s.data()), s.fresh());
  ASSERT_EQ(s.backups().size(), 1u);
  ASSERT_EQ(tree_of(s.backups()[0]), kData);
}

// At start one silent probe proves nothing (Docker Desktop still starting at
// login): the recovery waits as the move waits, finishes when the engine
// answers late, and without an answer touches nothing and says so.
TEST(DockerDiskRecoveryTest, AStartWaitsForTheEngineAndNeverUndoesOnItsOwn) {
  auto daemon_pauses = [](const testing_support::CountingPacer& p) {
    const auto all = p.pauses();
    return std::count(all.begin(), all.end(), disk::kDaemonPause);
  };
  {
    SCOPED_TRACE("the engine answers at the third probe");
    Scene s;
    leave_a_waiting_move(s);
    // Replaces the endless silence left by the helper: two probes get nothing and the third is
    // answered.
    s.down_for = 2;
    // Forgets the verbs of the interrupted move, so the list below shows what the recovery alone
    // did.
    s.docker.clear();
    testing_support::CountingPacer start;
    auto recovered = disk::recover_interrupted_move(s.host, s.log(), start);
    ASSERT_TRUE(recovered.ok()) << recovered.error().text();
    // Unwraps twice: first the result, then the optional text, which is empty when there was
    // nothing to recover.
    EXPECT_EQ(**recovered, "上次迁移在等待 Docker 恢复时中断；Docker 已在新位置运行，迁移已完成");
    EXPECT_EQ(daemon_pauses(start), 3);
    // Docker is started, since it may not be running yet, but not stopped: stopping could
    // interrupt an engine that is about to answer.
    EXPECT_EQ(s.systemctl_calls(), (std::vector<std::string>{"start"})) << "never stopped";
    EXPECT_TRUE(s.backups().empty());
    EXPECT_FALSE(fs::exists(s.journal()));
    EXPECT_EQ(tree_of(s.data()), kData);
    const auto notice = disk::last_recovery_notice();
    ASSERT_TRUE(notice.has_value());
    // Settled means that the user has nothing left to do; an unfinished recovery leaves the same
    // notice unsettled.
    EXPECT_TRUE(notice->settled);
  }
  {
    SCOPED_TRACE("the engine never answers");
    Scene s;
    leave_a_waiting_move(s);
    s.docker.clear();
    testing_support::CountingPacer start;
    auto recovered = disk::recover_interrupted_move(s.host, s.log(), start);
    ASSERT_FALSE(recovered.ok());
    const std::string text = recovered.error().text();
    EXPECT_NE(text.find("上次迁移尚未完成：Docker Desktop 没有在新位置 " + s.fresh().string()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("原数据保留在 " + s.backups()[0].string()), std::string::npos) << text;
    EXPECT_EQ(daemon_pauses(start), disk::kDaemonAttempts);
    EXPECT_EQ(s.systemctl_calls(), (std::vector<std::string>{"start"})) << "never stopped";
    // The journal has to stay, because it is what lets a later start or move pick up from here.
    EXPECT_TRUE(fs::exists(s.journal()));
    EXPECT_EQ(fs::read_symlink(s.data()), s.fresh());
    EXPECT_EQ(tree_of(s.backups()[0]), kData);
    const auto notice = disk::last_recovery_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->text, text);
    EXPECT_FALSE(notice->settled);

    // The user's next move, with Docker still silent, rolls back first as
    // the move's own roll-back would, removing the unproven copy.
    s.fail_at(s.host.create_dirs, 1);  // and the move itself then stops early
    auto moved = s.move();
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().text(),
              with_log(s, "创建目标目录失败：Permission denied (os error 13)"));
    const auto lines = s.log_lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "上次迁移在等待 Docker 恢复时中断，Docker Desktop 没有应答，已还原到原位置"),
        lines.end());
    // Unlike a start, a move requested by the user may undo the earlier one, so D is a plain
    // directory again.
    EXPECT_FALSE(is_link(s.data()));
    EXPECT_EQ(tree_of(s.data()), kData);
    EXPECT_TRUE(s.backups().empty());
    EXPECT_FALSE(fs::exists(s.journal()));
  }
}

// Every rename of a recovery waits for a stop that worked and for the disk
// files to be let go; without them the journal stays and nothing moves.
TEST(DockerDiskRecoveryTest, AnUndoNeedsAStopThatWorkedAndReleasedFiles) {
  const struct {
    const char* name;
    std::function<void(Scene&)> arrange;
    std::string why;
  } rows[] = {
      {"the stop fails", [](Scene& s) { s.stop_fails = true; },
       "停止 Docker Desktop 失败：Access denied"},
      {"the disks stay held",
       [](Scene& s) { s.host.is_held = [](const fs::path&) { return true; }; },
       "Docker 数据文件仍被占用"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    // Cut between the rename of D and the link: only the backup holds the data.
    const disk::DiskHost whole = s.cut_after_the_rename();
    (void)s.move();
    ASSERT_FALSE(fs::exists(s.data()));
    ASSERT_EQ(s.backups().size(), 1u);

    s.host = whole;
    // Applied after the working host is back in place; otherwise the assignment would wipe out a
    // replaced is_held.
    row.arrange(s);
    testing_support::CountingPacer start;
    auto recovered = disk::recover_interrupted_move(s.host, s.log(), start);
    ASSERT_FALSE(recovered.ok());
    EXPECT_NE(recovered.error().text().find("上次中断的迁移暂未还原：" + row.why),
              std::string::npos)
        << recovered.error().text();
    // D stays missing on purpose: renaming while Docker may still hold the files could damage the
    // disk image.
    EXPECT_FALSE(fs::exists(s.data())) << "nothing renamed";
    ASSERT_EQ(s.backups().size(), 1u);
    EXPECT_EQ(tree_of(s.backups()[0]), kData);
    EXPECT_TRUE(fs::exists(s.journal()));

    s.host = whole;
    // Restoring the host does not reset this flag, because the stop function reads it from the
    // scene.
    s.stop_fails = false;
    // The same call now succeeds, which shows that the refused attempt left everything needed for
    // another try.
    recovered = disk::recover_interrupted_move(s.host, s.log(), start);
    ASSERT_TRUE(recovered.ok()) << recovered.error().text();
    EXPECT_EQ(tree_of(s.data()), kData);
    EXPECT_FALSE(is_link(s.data()));
    EXPECT_TRUE(s.backups().empty());
    EXPECT_FALSE(fs::exists(s.fresh())) << "the rolled-back copy went";
    EXPECT_FALSE(fs::exists(s.journal()));
  }
}

TEST(DockerDiskInfoTest, ReportsWhereTheDataLiesAndItsSize) {
  Scene s;
  auto plain = disk::docker_disk_info_blocking(s.host);
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::to_json(*plain),
            R"({"path":")" + s.data().string() + R"(","linked":false,"size_bytes":4001})");

  fs::rename(s.data(), s.root / "home/.docker/desktop/vms/0/elsewhere");
  // The relative link has to be resolved against D's parent directory.
  fs::create_directory_symlink("elsewhere", s.data());
  const fs::path cwd = fs::current_path();
  fs::current_path(s.root.path());  // a relative target must not depend on this
  auto linked = disk::docker_disk_info_blocking(s.host);
  // Put back before the assertions, because one that failed would leave later tests in a directory
  // about to be deleted.
  fs::current_path(cwd);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, (s.root / "home/.docker/desktop/vms/0/elsewhere").string());
  EXPECT_TRUE(linked->linked);
  EXPECT_EQ(linked->size_bytes, 4001u);

  fs::remove_all(s.root / "home/.docker/desktop/vms/0/elsewhere");
  EXPECT_FALSE(disk::docker_disk_info_blocking(s.host)) << "a dangling link counts as absent";
  // Without a home directory there is no place to look, so the answer is empty and not an error.
  s.host.desktop.getenv = [](const char*) { return std::nullopt; };
  EXPECT_FALSE(disk::docker_disk_info_blocking(s.host));
}

TEST(DockerDiskInfoTest, DirSizeNeitherFollowsNorCountsLinks) {
  testing_support::TempDir dir;
  write(dir / "a/one", "12345");
  write(dir / "a/b/two", "123");
  // Following this link would never end; the two other links would count files a second time.
  fs::create_directory_symlink(dir.path(), dir / "a/b/loop");  // a cycle to the root
  fs::create_symlink(dir / "a/one", dir / "a/file-link");
  fs::create_directory_symlink("..", dir / "a/up");
  {
    // A sparse file counts its length, as the listing gives it.
    const int fd = ::open((dir / "sparse.raw").c_str(), O_CREAT | O_WRONLY, 0600);
    // Gives the file a length of 5 GiB without writing data. The 64-bit type is needed because 5
    // << 30 does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, std::int64_t{5} << 30), 0);
    ::close(fd);
  }
  // The two small files give 5 + 3 = 8 bytes, and the sparse file adds its full length.
  EXPECT_EQ(disk::dir_size(dir.path()), 8u + (std::uint64_t{5} << 30));
  EXPECT_EQ(disk::dir_size(dir / "missing"), 0u);
}

// "E:" and "E:data" depend on the drive's current directory, so they are not absolute, though they
// still name a volume. Keys are in upper case so that "e:" and "E:" compare equal. A server
// without a share is absolute but has no key.
TEST(DockerDiskPathTest, WindowsRulesTakeTheVolumeFromTheParsedPrefix) {
  struct Row {
    const char* path;
    bool absolute;
    const char* key;
  } rows[] = {
      {"E:\\DockerData", true, "E:"},
      {"e:/x", true, "E:"},
      {"E:", false, "E:"},
      {"E:data", false, "E:"},
      {"data\\x", false, ""},
      {"\\\\?\\C:\\x", true, "C:"},
      {"\\\\.\\d:\\x", true, "D:"},
      {"\\\\server\\Share\\dir", true, "\\\\SERVER\\SHARE"},
      {"\\\\?\\UNC\\server\\share\\dir", true, "\\\\SERVER\\SHARE"},
      {"\\\\server", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(disk::is_windows_absolute(row.path), row.absolute);
    EXPECT_EQ(disk::windows_volume_key(row.path), row.key);
  }
}

TEST(DockerDiskPathTest, WindowsFreeBytesReadPowerShellsNumber) {
  testing_support::FakePrograms fakes;
  fakes.install("powershell");
  fakes.on("powershell -NoProfile -Command (Get-PSDrive -Name E).Free", 0, " +123456789\r\n");
  fakes.on("powershell -NoProfile -Command (Get-PSDrive -Name F).Free", 0, "-5\n");
  fakes.on("powershell *", 1, "", "no drive\n");
  // Surrounding blanks, a plus sign and the Windows line end are accepted. A negative number and a
  // failed command both give no value.
  EXPECT_EQ(disk::windows_free_bytes("E:"), 123456789u);
  EXPECT_FALSE(disk::windows_free_bytes("F:"));
  EXPECT_FALSE(disk::windows_free_bytes("Z:"));
  EXPECT_FALSE(disk::windows_free_bytes("\\\\SERVER\\SHARE"));
  EXPECT_EQ(fakes.calls().size(), 3u) << "a share is never asked about";
}

TEST(DockerDiskPathTest, SystemVolumeTestComparesDevices) {
  testing_support::TempDir dir;
  const auto host = disk::system_disk_host();
  // The path does not exist yet, so the answer has to come from a directory above it, as with a
  // target still to be created.
  EXPECT_TRUE(host.same_volume(dir.path(), dir / "not/yet/made"));
  // /proc is a file system of its own, so this is a different device on any Linux machine.
  EXPECT_FALSE(host.same_volume(dir.path(), "/proc/self"));
  EXPECT_TRUE(host.free_bytes(dir / "not/yet/made"));
}

// Runs as a user without root's overrides: the permission faults are real.
TEST(DockerDiskUnprivilegedTest, RealPermissionFaults) {
  // Root ignores permission bits, so the faults could not occur. The variable is set by the test
  // below when it starts this one without privileges.
  if (::geteuid() == 0 && std::getenv("TL_DOCKER_DISK_UNPRIVILEGED") == nullptr)
    GTEST_SKIP() << "run through setpriv by RunsAsAnUnprivilegedUser";
  testing_support::TempDir dir;
  write(dir / "open/file", "1234");
  write(dir / "closed/file", "99999");
  fs::permissions(dir / "closed", fs::perms::none);
  // Just the 4 bytes of the open file count; the 5 in the closed directory cannot be seen.
  EXPECT_EQ(disk::dir_size(dir.path()), 4u) << "the unreadable directory is skipped";

  Scene s;
  s.daemon_answers();
  // D's parent cannot be written: the journal, written there just before the
  // backup rename, fails for real, and D is never touched.
  fs::permissions(s.data().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto moved = s.move();
  // Restored before the assertions, so that a failing check does not leave a directory the cleanup
  // cannot empty.
  fs::permissions(s.data().parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().text(), with_log(s, "写入迁移记录失败：Permission denied（未做改动）"));
  EXPECT_EQ(tree_of(s.data()), kData);
  EXPECT_FALSE(fs::exists(s.fresh())) << "the copy goes with the move that never began";
}

TEST(DockerDiskUnprivilegedTest, RunsAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the case above ran itself";
  char self[4096];
  // readlink writes no terminating zero, so one byte is kept free and the end is set by hand.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  // A dry run: the unprivileged user must be able to reach and execute this program, which may lie
  // in a private build directory.
  if (std::system((as_nobody + "test -x '" + self + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "setpriv is missing or the test program is out of nobody's reach";
  // The copy runs one test, whatever share of the suite this process was given.
  const std::string command =
      "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX TL_DOCKER_DISK_UNPRIVILEGED=1 setpriv "
      "--reuid=65534 --regid=65534 --clear-groups '" +
      std::string(self) + "' --gtest_filter=DockerDiskUnprivilegedTest.RealPermissionFaults 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reads to the end before closing, so the child is not blocked on a full pipe or cut off while
  // still writing.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The exit code alone is not enough: a run that skipped the test or matched none would also end
  // with 0.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace core_companion_docker_disk_test
