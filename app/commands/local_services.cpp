#include "app/commands/local_services.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/commands/docker_disk.h"
#include "core/companion/containers.h"
#include "core/companion/docker.h"
#include "core/companion/runner.h"
#include "core/companion/wemp.h"
#include "core/store/feeds.h"

namespace commands::local_services {

using lib::Invocation;
using lib::on_blocking_pool;
using lib::Outcome;
using lib::state_of;
using lib::dispatch::Mode;
namespace containers = companion::containers;
namespace docker = companion::docker;
namespace wemp = companion::wemp;

namespace {

Outcome optional_text(const std::optional<std::string>& text) {
  return text ? Outcome::value(*text) : Outcome::null();
}

using Reply = lib::dispatch::ReplyFn;

// What every official-account command waits on: the one client lock.
constexpr const char* kWempLock = "wemp service";

// Registers an official-account command that waits for the client's lock as
// a parked continuation: queued commands hold no worker, so a service deep
// in its retries never stalls the rest of the program. `op` runs under the
// lock and gives a Result; `answer` turns it into the reply after release.
template <class Read, class Op, class Answer>
void add_service_command(lib::CommandTable& table, std::string name, Read read, Op op,
                         Answer answer) {
  table.add_deferred(
      name,
      [name, read, op, answer](std::shared_ptr<Invocation> inv, Reply reply) {
        auto args = read(*inv);  // the arguments, or the failure to answer with
        if (!args.ok) return reply(Outcome::failure(args.failure));
        std::shared_ptr<lib::AppState> state = inv->context().state;
        // A caller gone by its turn (the page closed) gives the turn up rather
        // than run its whole exchange with the service.
        state->wemp.lock_then(
            state->runtime,
            [name, state, args = std::move(args), op, answer,
             reply](wemp::ClientCache::Guard held) {
              reply(lib::dispatch::run_guarded(name, [&] {
                wemp::WempClient& client = state->wemp.client_for(held, args.base, state->pacer);
                auto result = op(client, args);
                held.unlock();
                return answer(std::move(result), args);
              }));
            },
            [inv] { return lib::caller_waits(*inv); });
      },
      kWempLock);
}

// The arguments of an official-account command, read before the lock.
template <class Extra = std::monostate>
struct ServiceArgs {
  bool ok = true;
  std::string failure;
  std::string base;
  Extra extra{};
};

template <class Extra, class ReadExtra>
auto read_args(ReadExtra read_extra) {
  return [read_extra](Invocation& inv) {
    ServiceArgs<Extra> args;
    auto base = inv.arg<std::string>("base");
    if (!base.ok()) return ServiceArgs<Extra>{false, base.reply(), {}, {}};
    args.base = std::move(base).value();
    if (!read_extra(inv, args)) args.ok = false;
    return args;
  };
}

auto base_only() {
  return read_args<std::monostate>([](Invocation&, ServiceArgs<>&) { return true; });
}

template <class T>
auto base_and(const char* key) {
  return read_args<T>([key](Invocation& inv, ServiceArgs<T>& args) {
    auto value = inv.arg<T>(key);
    if (!value.ok()) {
      args.failure = value.reply();
      return false;
    }
    args.extra = std::move(value).value();
    return true;
  });
}

// A service container's state in the user's words, at once (two probes at
// most): null when it runs, else what is wrong and what to do.
std::optional<std::string> service_problem(const std::string& name) {
  auto out = companion::runner::run_docker({"inspect", "-f", "{{.State.Running}}", name});
  const bool wemp_service = name == containers::kWempContainer;
  const std::string label = wemp_service ? "公众号服务" : "RSS-Bridge ";
  const std::string deploy = wemp_service ? "「部署公众号服务」" : "「一键部署」";
  if (!out.ok()) {
    if (out.error().is(error::Reason::NotStarted))
      return "没有找到 Docker：请先安装 Docker Desktop，再点" + deploy;
    return "Docker 没有响应：请确认 Docker Desktop 已启动";
  }
  if (out->exit_code == 0) {
    if (companion::runner::decode_trimmed(out->stdout_bytes) == "true") return std::nullopt;
    return label + "已停止：请点" + deploy + "重新部署，或在 Docker Desktop 里启动容器 " + name;
  }
  const std::string words = companion::runner::command_error_text(*out);
  std::string lower = words;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("no such") != std::string::npos) return label + "还没有部署：请先点" + deploy;
  return "Docker 没有运行：请先启动 Docker Desktop（侧栏的 Docker 按钮），再点" + deploy +
         "（Docker 的原话：" + words + "）";
}

}  // namespace

void register_local_service_commands(lib::CommandTable& table) {
  commands::docker_disk::register_docker_disk_commands(table);

  table.add("docker_version", Mode::Task, [](Invocation& inv) {
    return optional_text(on_blocking_pool(
        state_of(inv), [] { return docker::docker_server_version(); },
        std::optional<std::string>()));
  });

  table.add("docker_autostart", Mode::Task, [](Invocation& inv) {
    auto pacer = state_of(inv).pacer;
    return optional_text(on_blocking_pool(
        state_of(inv),
        [pacer] {
          return docker::docker_autostart_blocking(docker::system_desktop_host(), *pacer);
        },
        std::optional<std::string>()));
  });

  table.add("service_base_url", Mode::Task, [](Invocation& inv) {
    const std::string name = ARG(inv.arg<std::string>("name"));
    const std::uint16_t container_port = ARG(inv.arg<std::uint16_t>("containerPort"));
    const std::uint16_t fallback_port = ARG(inv.arg<std::uint16_t>("fallbackPort"));
    return Outcome::value(on_blocking_pool(
        state_of(inv),
        [=] { return containers::service_base_url_blocking(name, container_port, fallback_port); },
        "http://localhost:" + std::to_string(fallback_port)));
  });

  // Deferred: the collection-task check waits for the client's lock as a
  // parked continuation, like every other official-account command, so a
  // deployment queued behind a service deep in its retries holds no thread.
  table.add_deferred("deploy_wemp", [](std::shared_ptr<Invocation> inv, Reply reply) {
    std::shared_ptr<lib::AppState> state = inv->context().state;
    const containers::ImageSource source = containers::build_image_source(containers::wemp_image());
    (void)state->runtime.spawn_blocking([state, source, reply] {
      std::optional<Result<containers::WempDeployment>> tried;
      try {
        tried =
            containers::deploy_wemp_container(source, containers::real_port_probe(*state->pacer));
      } catch (const std::exception& e) {
        return reply(Outcome::failure(e.what()));
      }
      Result<containers::WempDeployment>& deployed = *tried;
      // The image's and Docker's failures are already the user's text.
      if (!deployed.ok()) return reply(Outcome::failure(deployed.error().text()));
      const containers::WempDeployment& d = deployed.value();
      std::uint64_t rewritten = 0;
      if (d.old_port && *d.old_port != d.new_port) {
        // Only the service's own feeds follow it; other feeds on that port stay.
        auto moved =
            store::feeds::rewrite_service_urls(state->store, *d.old_port, d.new_port, "/rss/");
        rewritten = moved.ok() ? *moved : 0;
      }
      std::string message =
          containers::deployment_message(d, containers::kWempContainerPort, rewritten);
      const std::string base = "http://localhost:" + std::to_string(d.new_port);
      state->wemp.lock_then(
          state->runtime, [state, source, reply, base,
                           message = std::move(message)](wemp::ClientCache::Guard held) {
            // Outcome dropped: a service still starting gets its task at the next add.
            (void)wemp::ensure_collect_task(state->wemp.client_for(held, base, state->pacer));
            held.unlock();
            // The mirror is tidied on the blocking pool; the reply waits for it.
            (void)state->runtime.spawn_blocking([source, reply, message] {
              containers::cleanup_mirror_image(containers::wemp_image(), source);
              reply(Outcome::value(message));
            });
          });
    });
  });

  table.add("check_service", Mode::Task, [](Invocation& inv) {
    const std::string name = ARG(inv.arg<std::string>("name"));
    if (name != containers::kWempContainer && name != "rss-bridge")
      return Outcome::failure("未知的服务：" + name);
    return optional_text(on_blocking_pool(
        state_of(inv), [name] { return service_problem(name); },
        std::optional<std::string>("Docker 没有响应：请确认 Docker Desktop 已启动")));
  });

  using Base = ServiceArgs<>;
  add_service_command(
      table, "wemp_auth_status", base_only(),
      [](wemp::WempClient& c, const Base&) { return wemp::auth_status(c); },
      [](Result<bool> r, const Base&) { return Outcome::from(r); });

  add_service_command(
      table, "wemp_qr_start", base_only(),
      [](wemp::WempClient& c, const Base&) { return wemp::qr_start(c); },
      [](Result<std::string> url, const Base&) {
        if (!url.ok()) return Outcome::error(url.error());
        return Outcome::value(wemp::QrStartReply{std::move(url).value(), ""});
      });

  add_service_command(
      table, "wemp_qr_status", base_only(),
      [](wemp::WempClient& c, const Base&) { return wemp::qr_status(c); },
      [](Result<wemp::QrStatusReply> r, const Base&) { return Outcome::from(r); });

  add_service_command(
      table, "wemp_bookshelf", base_only(),
      [](wemp::WempClient& c, const Base&) { return wemp::bookshelf(c); },
      [](Result<std::vector<wemp::WereadBook>> books, const Base&) {
        if (!books.ok()) return Outcome::error(books.error());
        return Outcome::value(wemp::keep_official_ids(std::move(books).value()));
      });

  using WithMp = ServiceArgs<wemp::MpFromArticle>;
  add_service_command(
      table, "wemp_add", base_and<wemp::MpFromArticle>("mp"),
      [](wemp::WempClient& c, const WithMp& args) {
        auto id = wemp::add_mp(c, args.extra);
        if (id.ok()) (void)wemp::ensure_collect_task(c);
        return id;
      },
      [](Result<std::string> r, const WithMp&) { return Outcome::from(r); });

  using WithBook = ServiceArgs<wemp::WereadBook>;
  add_service_command(
      table, "wemp_collect", base_and<wemp::WereadBook>("book"),
      [](wemp::WempClient& c, const WithBook& args) {
        auto collected = wemp::collect_book(c, args.extra);
        if (collected.ok()) (void)wemp::ensure_collect_task(c);
        return collected;
      },
      [](Result<void> r, const WithBook& args) {
        if (!r.ok()) return Outcome::error(r.error());
        return Outcome::value(args.extra.book_id);
      });

  using WithUrl = ServiceArgs<std::string>;
  add_service_command(
      table, "wemp_mp_by_article", base_and<std::string>("url"),
      [](wemp::WempClient& c, const WithUrl& args) { return wemp::mp_by_article(c, args.extra); },
      [](Result<wemp::MpFromArticle> r, const WithUrl&) { return Outcome::from(r); });
}

}  // namespace commands::local_services
