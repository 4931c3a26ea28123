// The Docker disk move's journal: a move cut short, finished or undone at
// the next start or move, and the notice of what that did (see
// docker_disk.h and docs/docker-disk-move.md).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/companion/docker_disk.h"
#include "core/companion/docker_disk_detail.h"
#include "core/json/record.h"

namespace companion::docker_disk {

using detail::data_dir_path;
using detail::exists_here;
using detail::Move;
using detail::MoveSlot;
using detail::recover_locked;

namespace {

std::mutex g_notice_mu;
std::optional<RecoveryNotice> g_notice;  // Guarded by g_notice_mu

void keep_notice(const std::string& text, bool settled) {
  std::lock_guard<std::mutex> lk(g_notice_mu);
  g_notice = RecoveryNotice{text, settled};
}

fs::path resolved_previous(const MoveJournal& j) {
  const fs::path stored(j.previous);
  if (stored.is_absolute()) return stored;
  return (fs::path(j.data).parent_path() / stored).lexically_normal();
}

}  // namespace

Result<std::optional<std::string>> detail::recover_locked(const DiskHost& host, const Move& m,
                                                          const fs::path& journal_path,
                                                          bool undo_unproven) {
  std::ifstream in(journal_path, std::ios::binary);
  if (!in) return std::optional<std::string>();
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto read = json::read_text<MoveJournal>(text);
  if (!read.ok())
    return Error::io("上次迁移的记录无法读取（" + journal_path.string() + "），请手动检查");
  const MoveJournal j = std::move(read).value();
  const fs::path data(j.data), fresh(j.fresh), backup(j.backup);
  const fs::path previous = j.linked ? resolved_previous(j) : fs::path();
  std::error_code ec;
  const bool links_to_new = is_link(data) && fs::read_symlink(data, ec) == fresh;
  // Puts D back as it was before the move.
  auto restore = [&]() -> Result<void> {
    // Nothing is touched unless the old copy is there to come back to.
    if (!j.linked && !exists_here(backup))
      return Error::io("原目录的备份 " + backup.string() + " 不存在");
    if (exists_here(data)) {
      // Something made D anew beside the backup: which one holds the data
      // is for the user to say.
      if (!is_link(data))
        return Error::io("原位置 " + data.string() + " 与备份同时存在，未做改动，请手动检查");
      TRY(host.remove_link(data));
    }
    return j.linked ? host.make_link(data, fs::path(j.previous)) : host.rename(backup, data);
  };
  auto where = [&] { return (j.linked ? previous : backup).string(); };
  // A roll-back that ran to its end, or a cut before D changed, with only
  // the journal (and maybe the copy) left.
  const bool already_back =
      j.linked ? is_link(data) && fs::read_symlink(data, ec) == fs::path(j.previous)
               : exists_here(data) && !is_link(data) && !exists_here(backup);

  // The journal goes only once D is as the text says.
  auto settled = [&](const std::string& done) -> Result<std::optional<std::string>> {
    (void)host.remove_file(journal_path);
    m.log(done);
    keep_notice(done, true);
    return std::optional<std::string>(done);
  };
  auto kept = [&](const std::string& why) -> Result<std::optional<std::string>> {
    m.log(why);
    keep_notice(why, false);
    return Error::io(why);
  };
  auto not_restored = [&](const Error& why) -> Result<std::optional<std::string>> {
    m.log("还原中断的迁移失败：" + why.text());
    const std::string text = "上次中断的迁移未能还原：" + why.text() + "，数据现在位于 " + where() +
                             "，新副本位于 " + fresh.string();
    keep_notice(text, false);
    return Error::io(text);
  };
  // D back as it was, only with Docker Desktop stopped and its disks let go.
  auto undo = [&](const std::string& done) -> Result<std::optional<std::string>> {
    if (auto quiet = quiesce(m, {data, fresh}); !quiet.ok())
      return kept("上次中断的迁移暂未还原：" + quiet.error().text() + "。数据保留在 " + where() +
                  "，新副本位于 " + fresh.string() +
                  "；关闭 Docker Desktop 后重启本程序或再次迁移即可还原");
    auto back = restore();
    (void)host.launch_docker();
    if (!back.ok()) return not_restored(back.error());
    return settled(done + drop_copy(m, fresh));
  };

  if (already_back) return settled("上次中断的迁移已回到原位置" + drop_copy(m, fresh));
  if (!links_to_new) return undo("上次迁移在切换存储位置时中断，已还原到原位置");

  // The clean-up had begun: the old copy is gone, so only finishing is left.
  const fs::path old_copy = j.linked ? previous : backup;
  if (!exists_here(old_copy))
    return settled("上次迁移在等待 Docker 恢复时中断；旧副本已清理，迁移已完成");
  // Only Docker Desktop's own engine, waited for as the move waits, proves
  // the copy; one probe during a slow login start proves nothing.
  const bool launched = host.launch_docker();
  m.log(std::string("上次迁移在等待 Docker 恢复时中断，重启 Docker Desktop：launch=") +
        (launched ? "true" : "false"));
  for (int attempt = 1; attempt <= kDaemonAttempts; ++attempt) {
    m.pacer.sleep(kDaemonPause);
    if (host.engine_answer().kind == docker::EngineKind::Desktop) {
      (void)host.remove_tree(old_copy);
      return settled("上次迁移在等待 Docker 恢复时中断；Docker 已在新位置运行，迁移已完成");
    }
  }
  if (!undo_unproven)
    return kept("上次迁移尚未完成：Docker Desktop 没有在新位置 " + fresh.string() +
                " 应答，数据暂在那里，原数据保留在 " + where() +
                "。Docker Desktop 正常运行后重启本程序即可完成；再次迁移会先还原到原位置");
  m.log("上次迁移的新位置未得到 Docker Desktop 应答，开始回滚");
  return undo("上次迁移在等待 Docker 恢复时中断，Docker Desktop 没有应答，已还原到原位置");
}

std::optional<RecoveryNotice> last_recovery_notice() {
  std::lock_guard<std::mutex> lk(g_notice_mu);
  return g_notice;
}

Result<std::optional<std::string>> recover_interrupted_move(const DiskHost& host,
                                                            const fs::path& log, Pacer& pacer) {
  const auto data = data_dir_path(host);
  if (!data) return std::optional<std::string>();
  const fs::path journal = data->parent_path() / kJournalName;
  if (!exists_here(journal)) return std::optional<std::string>();
  // A move that runs now recovers it itself.
  const MoveSlot slot;
  if (!slot.taken) return std::optional<std::string>();
  const auto held = host.try_lock(data->parent_path() / kLockName);
  if (!held) return std::optional<std::string>();
  const ProgressSink silent;
  const Move m{host, silent, log, pacer};
  return recover_locked(host, m, journal, false);
}

}  // namespace companion::docker_disk
