#include "app/lib/setup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/commands/accounts.h"
#include "app/commands/ai_profiles.h"
#include "app/commands/ai_settings.h"
#include "app/commands/ai_tasks.h"
#include "app/commands/article_detail.h"
#include "app/commands/articles.h"
#include "app/commands/backup.h"
#include "app/commands/classify.h"
#include "app/commands/digests.h"
#include "app/commands/docker_disk.h"
#include "app/commands/ebooks.h"
#include "app/commands/export.h"
#include "app/commands/feeds.h"
#include "app/commands/folders.h"
#include "app/commands/local_services.h"
#include "app/commands/marks.h"
#include "app/commands/marks_export.h"
#include "app/commands/opml.h"
#include "app/commands/proxy.h"
#include "app/commands/refresh.h"
#include "app/commands/rules.h"
#include "app/commands/search.h"
#include "app/commands/speech.h"
#include "app/commands/ui_update.h"
#include "app/commands/window.h"
#include "app/commands/x_bridge.h"
#include "app/lib/package_assets.h"
#include "app/lib/profile.h"
#include "app/lib/refresh_loop.h"
#include "app/lib/schemes.h"
#include "app/lib/thumb_cache.h"
#include "app/lib/window_tray.h"
#include "core/backup/proof.h"
#include "core/backup/restore.h"
#include "core/ebook/import.h"
#include "core/feed/fetch.h"
#include "core/http/http.h"
#include "core/json/record.h"
#include "core/repairs/repairs.h"
#include "core/runtime/runtime.h"
#include "core/secret/secret.h"
#include "core/store/official.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/version.h"
#include "shell/shell.h"

namespace lib {

shell::WindowConfig main_window_config() {
  shell::WindowConfig config;
  config.label = std::string(kMainWindow);
  config.url = "index.html";
  config.title = "Tessaloom";
  config.width = 1320;
  config.height = 840;
  // Down to this width the panes still leave the reader its 360 px.
  config.min_width = 800;
  config.min_height = 640;
  config.centered = true;
  config.decorations = false;  // the interface draws its own title bar
  config.resizable = true;
  config.visible = true;
  config.focused = true;
  config.create_at_start = true;
  return config;
}

std::optional<std::string> setup(shell::App& app, const SetupOptions& options) {
  runtime::Runtime& rt = *options.runtime;

  auto data_dir = profile::data_dir(options.identifier, options.env);
  if (!data_dir.ok()) return "无法定位 app_data_dir: " + data_dir.error().text();
  app.manage<DataDir>(std::make_shared<DataDir>(DataDir{*data_dir}));

  // The interface updater decides, before any window exists, which interface
  // this run serves.
  auto updater = options.updater ? options.updater : std::make_shared<ui_update::SharedUpdater>();
  if (auto stored = updater->with([&](std::optional<ui_update::Updater>& cell) {
        cell = ui_update::open(*data_dir / "ui-updates", version::kVersion,
                               options.deployment.updates.public_key);
      });
      !stored.ok())
    return stored.error().text();
  app.manage<ui_update::SharedUpdater>(updater);
  app.manage<Deployment>(std::make_shared<Deployment>(options.deployment));

  std::thread(prune_thumb_cache, *data_dir / "thumb_cache").detach();
  commands::backup::sweep_taken_exports();
  commands::exporting::sweep_dead_offered_exports();
  backup::sweep_dead_snapshots(*data_dir);

  // Before the store opens: the restore replaces the database files, and only
  // when no other instance has them open.
  if (auto made = store::create_private_dirs(*data_dir); !made.ok())
    return "打开数据库失败: " + error::debug_string(made.error());
  namespace restore = backup::restore;
  auto claim = restore::InstanceClaim::take(
      *data_dir,
      restore::restore_work_waits(*data_dir) ? restore::kAloneWait : std::chrono::milliseconds{},
      options.instance_lock);
  if (!claim.ok()) return "打开数据库失败: " + error::debug_string(claim.error());
  if (!claim->locked())
    std::fprintf(stderr, "The data directory's file system has no locks: %s\n",
                 (*data_dir / restore::kInstanceLockName).c_str());
  // Without locks no restorer can be at work, so a journal is still undone;
  // a staged restore waits for a directory that can be held alone.
  const bool may_move = claim->sole() || !claim->locked();
  if (claim->sole()) commands::backup::remove_prepared_export();
  Result<restore::Applied> applied = restore::Applied{};
  if (may_move) applied = restore::apply_pending(*data_dir, backup::fs::real(), claim->sole());
  if (!applied.ok())
    return "备份恢复失败，原数据已保留，请重新打开应用：" + error::error_message(applied.error());
  auto report = std::make_shared<commands::backup::RestoreReport>();
  using Outcome = restore::Applied::Outcome;
  if (restore::pending_exists(*data_dir) && applied->outcome != Outcome::kWaiting) {
    report->text = !claim->locked() ? std::string(restore::kNoLockText)
                                    : std::string(commands::backup::kRestoreWaitsText);
  } else if (applied->outcome == Outcome::kSetAside) {
    report->text = "备份恢复失败，原数据已保留：" + applied->note;
  } else if (applied->outcome == Outcome::kRestored && !applied->note.empty()) {
    report->text = "备份已恢复，清理未完成，将在下次启动时重试：" + applied->note;
  } else if (!applied->note.empty()) {
    report->text = applied->note;
  }

  // The key comes before the store: opening it may move a legacy API key into a profile,
  // and that key is stored sealed.
  auto sealer = rt.block_on([&] { return secret::init(*data_dir, options.secrets); });
  if (!sealer.ok()) return "初始化密钥失败: " + error::debug_string(sealer.error());
  if (!sealer->keyring_note().empty())
    std::fprintf(stderr, "Keyring not used, the key is in %s: %s\n",
                 (*data_dir / secret::kKeyFileName).c_str(), sealer->keyring_note().c_str());

  // The open and the announcement feed, as a start needs them; the texts are
  // those that end the start.
  struct Opened {
    std::optional<store::Pool> pool;
    std::string failure;
  };
  auto open_library = [&]() -> Opened {
    auto pool = rt.block_on(
        [&] { return store::open(*data_dir / "velthorn.db", repairs::step(&*sealer)); });
    if (!pool.ok()) return {std::nullopt, "打开数据库失败: " + error::debug_string(pool.error())};
    if (auto feed = rt.block_on([&] { return store::official::ensure_announcements_feed(*pool); });
        !feed.ok()) {
      pool->close();
      return {std::nullopt, "初始化官方公告订阅源失败: " + error::debug_string(feed.error())};
    }
    return {std::move(*pool), {}};
  };
  Opened opened = open_library();
  // A restored library that opens but cannot store an article (a damaged
  // search index, say) fails every refresh: it is as broken as one that
  // cannot open.
  if (applied->awaiting_open && opened.pool) {
    if (auto probed = rt.block_on([&] { return backup::proof::probe_writes(*opened.pool); });
        !probed.ok()) {
      opened.pool->close();
      opened = {std::nullopt, "恢复的数据库无法写入文章: " + error::debug_string(probed.error())};
    }
  }
  // A restored library that cannot open gives way to the one it replaced: the
  // user's library never becomes unreachable.
  if (applied->awaiting_open && !opened.pool) {
    if (auto reverted = restore::revert_restored(*data_dir); !reverted.ok())
      return "备份恢复失败，原数据已保留，请重新打开应用：" +
             error::error_message(reverted.error());
    report->text = "恢复的备份无法打开，已自动回到恢复前的数据：" + opened.failure;
    opened = open_library();
  } else if (applied->awaiting_open) {
    if (auto confirmed = restore::confirm_restored(*data_dir); !confirmed.ok())
      report->text =
          "备份已恢复，清理未完成，将在下次启动时重试：" + error::error_message(confirmed.error());
    if (applied->books_kept > 0)
      report->text = commands::backup::books_kept_text(*data_dir, applied->books_kept) +
                     (report->text.empty() ? "" : "；" + report->text);
  }
  if (!opened.pool) return opened.failure;
  store::Pool pool = std::move(*opened.pool);
  // What a kill during a book import left: files no book owns, temporaries.
  // Off the start's path, as its walk grows with the stored books' files; it
  // locks each book directory against imports while it looks at it. A failure
  // costs nothing but disk space until the next start.
  (void)rt.spawn_blocking(
      [pool, books = *data_dir / "ebooks"] { (void)ebook::sweep_unowned(pool, books); });
  if (!report->text.empty()) std::fprintf(stderr, "%s\n", report->text.c_str());
  if (auto shared = claim->share(); !shared.ok())
    return "打开数据库失败: " + error::debug_string(shared.error());
  // Held as long as the application lives.
  app.manage<restore::InstanceClaim>(std::make_shared<restore::InstanceClaim>(std::move(*claim)));
  app.manage<commands::backup::RestoreReport>(report);

  // On this thread, not a worker: detection in mode auto waits on child
  // processes.
  http::install_startup_proxy(pool);
  auto http_client = feed::fetch::new_shared_client();
  if (!http_client.ok()) return "创建 HTTP 客户端失败: " + error::debug_string(http_client.error());

  auto close_to_tray = rt.block_on([&] { return store::settings::close_to_tray(pool); });

  auto state = std::make_shared<AppState>(pool, *http_client, *sealer, rt);
  state->close_to_tray.store(close_to_tray.ok() && *close_to_tray);
  state->icons = std::make_unique<feed::icon_queue::IconQueue>(
      state->store, state->http, [&app](std::int64_t feed_id) {
        app.emit("refresh:icon", json::to_json(feed::icon_queue::IconFoundEvent{feed_id}));
      });
  app.manage<AppState>(state);

  if (auto made = app.create_window(main_window_config()); !made.ok()) return made.error().text();

  if (auto tray = setup_tray(app); !tray.ok()) {
    state->close_to_tray.store(false);
    std::fprintf(stderr, "System tray is unavailable: %s\n", tray.error().text().c_str());
  }

  // None of these is awaited or stopped: they live with the process.
  if (options.background_tasks) {
    commands::ui_updating::start_watchdog(app, updater, options.env, options.deployment.test_build);
    rt.spawn([&app] { refresh_loop(app); });
    rt.spawn([&app] { startup_preload(app); });
    commands::docker_disk::recover_interrupted_move_later(rt);
  }
  return std::nullopt;
}

CommandTable build_command_table() {
  CommandTable table;
  commands::register_window_commands(table);
  commands::register_proxy_commands(table);
  commands::opml::register_opml_commands(table);
  commands::feeds::register_feed_commands(table);
  commands::ebooks::register_ebook_commands(table);
  commands::folders::register_folder_commands(table);
  commands::register_rule_commands(table);
  commands::register_ai_settings_commands(table);
  commands::register_ai_profile_commands(table);
  commands::register_ai_task_commands(table);
  commands::register_classify_commands(table);
  commands::refresh::register_refresh_commands(table);
  commands::accounts::register_account_commands(table);
  commands::articles::register_article_commands(table);
  commands::search::register_search_commands(table);
  commands::article_detail::register_article_detail_commands(table);
  commands::marks::register_mark_commands(table);
  commands::digests::register_digest_commands(table);
  commands::exporting::register_export_commands(table);
  commands::marks_exporting::register_marks_export_commands(table);
  commands::backup::register_backup_commands(table);
  commands::register_speech_commands(table);
  commands::local_services::register_local_service_commands(table);
  commands::x_bridge::register_x_bridge_commands(table);
  commands::ui_updating::register_ui_update_commands(table);
  return table;
}

int run(int argc, char** argv, const Deployment& deployment) {
  // Lives as long as the process: the program ends with _exit from main.
  static runtime::Runtime rt;
  SetupOptions options;
  options.identifier = profile::identifier(std::getenv("TESSALOOM_TEST_PROFILE"));
  options.runtime = &rt;
  options.deployment = deployment;
  // Shared with the asset provider before set-up fills it: until then every
  // request goes to the embedded interface.
  options.updater = std::make_shared<ui_update::SharedUpdater>();
  auto table = std::make_shared<const CommandTable>(build_command_table());

  shell::AppSpec app_spec =
      shell::Builder()
          .product(std::string(profile::kProductName), version::kVersion, options.identifier)
          .csp(shell::kInterfaceCsp)
          .assets(std::make_shared<PackageAssets>(shell::embedded_assets(), options.updater))
          .scheme("viruvi", serve_image_scheme)
          .scheme("rssthumb", serve_thumbnail_scheme)
          .scheme("ebook", serve_ebook_scheme)
          .setup([options](shell::App& app) { return setup(app, options); })
          .on_window_event(on_window_event)
          .commands([table](std::string_view name) -> std::optional<shell::CommandTraits> {
            std::optional<std::string> waits_on = table->waits_on(name);
            if (!waits_on) return std::nullopt;
            return shell::CommandTraits{std::move(*waits_on)};
          })
          .invoke_handler([table](shell::App& app, shell::Call& call) {
            auto state = app.state<AppState>();
            if (!state) return false;  // cannot happen: no window before set-up
            const bool bytes = call.payload.kind == shell::Payload::Kind::Bytes;
            // Bytes calls may bring their arguments beside the bytes.
            json::args::Payload payload = !bytes ? dispatch::payload_from_text(call.payload.data)
                                          : call.payload.args.empty()
                                              ? json::args::Payload::raw_bytes()
                                              : dispatch::payload_from_text(call.payload.args);
            auto context = std::make_shared<CommandContext>(CommandContext{app, state});
            context->caller_waits = [reply = call.reply] { return !reply.answered(); };
            if (bytes) {
              context->upload_file = std::move(call.payload.file);
              context->upload_bytes = std::move(call.payload.data);
            }
            return table->dispatch(
                call.name, std::move(payload), call.window, context, rt,
                [reply = call.reply](Outcome outcome) {
                  reply.mark("handoff", outcome.began);
                  if (outcome.writing != Outcome::Clock::time_point{})
                    reply.mark("statement", outcome.writing);
                  reply.mark(outcome.writing != Outcome::Clock::time_point{} ? "json" : "body");
                  if (outcome.ok) {
                    reply.ok(std::move(outcome.json));
                  } else {
                    reply.err(std::move(outcome.json));
                  }
                });
          })
          .build();

  std::vector<std::string> args(argv + 1, argv + argc);
  shell::HostChoice host = shell::pick_host(args);
  host.runtime = &rt;
  // The web host's origin holds what the page stores: keep its port.
  if (auto dir = profile::data_dir(options.identifier, options.env); dir.ok())
    host.port_file = *dir / "web-port";
  // Beside the prepared backup export: on a real disk, never in the library.
  if (auto dir = profile::local_dir(options.identifier, options.env); dir.ok())
    host.upload_dir = *dir / "uploads";
  auto code = shell::run(std::move(app_spec), host, argc, argv);
  commands::backup::remove_export_prepared_by_this_run();
  if (!code.ok()) {
    std::fprintf(stderr, "Velthorn 运行失败: %s\n", code.error().text().c_str());
    return 101;
  }
  return *code;
}

}  // namespace lib
