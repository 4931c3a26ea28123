#include "app/commands/docker_disk.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/lib/profile.h"
#include "core/companion/docker_disk.h"
#include "shell/shell.h"

namespace commands::docker_disk {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;
namespace disk = companion::docker_disk;

namespace {

// The local data directory, or the temporary directory when it has none.
std::filesystem::path move_log_path() {
  const std::string id = lib::profile::identifier(std::getenv("TESSALOOM_TEST_PROFILE"));
  auto dir = lib::profile::local_dir(id);
  std::error_code ec;
  const std::filesystem::path base =
      dir.ok() ? dir.value() : std::filesystem::temp_directory_path(ec);
  return base / "docker-move.log";
}

}  // namespace

void recover_interrupted_move_later(runtime::Runtime& rt) {
  (void)rt.spawn_blocking([] {
    // What was done stands in the step log; a failure keeps the journal, so
    // the next move tries again and says where the data is.
    (void)disk::recover_interrupted_move(disk::system_disk_host(), move_log_path(),
                                         *companion::real_pacer());
  });
}

void register_docker_disk_commands(lib::CommandTable& table) {
  table.add("docker_disk_info", Mode::Task, [](Invocation& inv) {
    std::optional<disk::DockerDiskInfo> info;
    try {
      info = inv.context()
                 .state->runtime
                 .spawn_blocking(
                     [] { return disk::docker_disk_info_blocking(disk::system_disk_host()); })
                 .get();
    } catch (...) {
      info.reset();
    }
    return info ? Outcome::value(*info) : Outcome::null();
  });

  // What the start's recovery of an interrupted move did or would not do
  // without the user; null when there was none.
  table.add("docker_move_notice", Mode::Sync, [](Invocation&) {
    auto notice = disk::last_recovery_notice();
    return notice ? Outcome::value(*notice) : Outcome::null();
  });

  table.add("move_docker_disk", Mode::Task, [](Invocation& inv) {
    const std::string target = ARG(inv.arg<std::string>("targetDir"));
    const auto channel = ARG(inv.channel());
    shell::App& app = inv.context().app;
    auto pacer = inv.context().state->pacer;
    const std::filesystem::path log = move_log_path();
    // A page that has gone only loses the messages; the move goes on.
    const disk::ProgressSink progress = [&app, id = channel.id](const disk::MoveProgress& p) {
      app.send_channel(id, json::to_json(p));
    };
    try {
      auto moved = inv.context()
                       .state->runtime
                       .spawn_blocking([&] {
                         return disk::move_docker_disk_blocking(disk::system_disk_host(), target,
                                                                progress, log, *pacer);
                       })
                       .get();
      if (!moved.ok()) return Outcome::failure(moved.error().text());
      return Outcome::value(moved.value());
    } catch (const std::exception& e) {
      return Outcome::failure(e.what());
    }
  });
}

}  // namespace commands::docker_disk
