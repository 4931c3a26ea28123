#include "app/commands/local_services.h"

#include "app/commands/docker_disk.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/companion/containers.h"
#include "core/companion/docker.h"
#include "core/companion/wemp.h"
#include "core/store/feeds.h"

namespace commands::local_services {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;
namespace containers = companion::containers;
namespace docker = companion::docker;
namespace wemp = companion::wemp;

namespace {

lib::AppState& state_of(Invocation& inv) { return *inv.context().state; }

// A blocking job's value, or `fallback` when the job itself failed.
template <class F, class T>
T on_blocking_pool(lib::AppState& state, F job, T fallback) {
  try {
    return state.runtime.spawn_blocking(std::move(job)).get();
  } catch (...) {
    return fallback;
  }
}

Outcome optional_text(const std::optional<std::string>& text) {
  return text ? Outcome::value(*text) : Outcome::null();
}

// Runs `op` on the client for `base` under the cache's lock; the lock is
// released before the result is written.
template <class F>
auto with_client(lib::AppState& state, const std::string& base, F op) {
  auto held = state.wemp.lock();
  wemp::WempClient& client = state.wemp.client_for(held, base, state.pacer);
  auto result = op(client);
  held.unlock();
  return result;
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

  table.add("deploy_wemp", Mode::Task, [](Invocation& inv) {
    lib::AppState& state = state_of(inv);
    auto pacer = state.pacer;
    const containers::ImageSource source = containers::build_image_source();
    std::optional<Result<containers::WempDeployment>> deployed;
    try {
      deployed = state.runtime
                     .spawn_blocking([source, pacer] {
                       return containers::deploy_wemp_container(
                           source, containers::real_port_probe(*pacer));
                     })
                     .get();
    } catch (const std::exception& e) {
      return Outcome::failure(e.what());
    }
    // The image's and Docker's failures are already the user's text.
    if (!deployed->ok()) return Outcome::failure(deployed->error().text());
    const containers::WempDeployment& d = deployed->value();

    std::uint64_t rewritten = 0;
    if (d.old_port && *d.old_port != d.new_port) {
      // Only the service's own feeds follow it; other feeds on that port stay.
      auto moved =
          store::feeds::rewrite_service_urls(state.store, *d.old_port, d.new_port, "/rss/");
      rewritten = moved.ok() ? *moved : 0;
    }
    const std::string message =
        containers::deployment_message(d, containers::kWempContainerPort, rewritten);

    // Outcome dropped: a service still starting gets its task at the next add.
    (void)with_client(state, "http://localhost:" + std::to_string(d.new_port),
                      [](wemp::WempClient& client) { return wemp::ensure_collect_task(client); });

    on_blocking_pool(
        state,
        [source] {
          containers::cleanup_mirror_image(containers::wemp_image(), source);
          return 0;
        },
        0);
    return Outcome::value(message);
  });

  table.add("wemp_auth_status", Mode::Task, [](Invocation& inv) {
    const std::string base = ARG(inv.arg<std::string>("base"));
    return Outcome::from(with_client(state_of(inv), base, &wemp::auth_status));
  });

  table.add("wemp_qr_start", Mode::Task, [](Invocation& inv) {
    const std::string base = ARG(inv.arg<std::string>("base"));
    auto url = with_client(state_of(inv), base, &wemp::qr_start);
    if (!url.ok()) return Outcome::error(url.error());
    return Outcome::value(wemp::QrStartReply{std::move(url).value(), ""});
  });

  table.add("wemp_qr_status", Mode::Task, [](Invocation& inv) {
    const std::string base = ARG(inv.arg<std::string>("base"));
    return Outcome::from(with_client(state_of(inv), base, &wemp::qr_status));
  });

  table.add("wemp_bookshelf", Mode::Task, [](Invocation& inv) {
    const std::string base = ARG(inv.arg<std::string>("base"));
    auto books = with_client(state_of(inv), base, &wemp::bookshelf);
    if (!books.ok()) return Outcome::error(books.error());
    return Outcome::value(wemp::keep_official_ids(std::move(books).value()));
  });

  table.add("wemp_add", Mode::Task, [](Invocation& inv) {
    const std::string base = ARG(inv.arg<std::string>("base"));
    const wemp::MpFromArticle mp = ARG(inv.arg<wemp::MpFromArticle>("mp"));
    return Outcome::from(with_client(state_of(inv), base, [&](wemp::WempClient& client) {
      auto id = wemp::add_mp(client, mp);
      if (id.ok()) (void)wemp::ensure_collect_task(client);
      return id;
    }));
  });

  table.add("wemp_collect", Mode::Task, [](Invocation& inv) {
    const std::string base = ARG(inv.arg<std::string>("base"));
    const wemp::WereadBook book = ARG(inv.arg<wemp::WereadBook>("book"));
    auto done = with_client(state_of(inv), base, [&](wemp::WempClient& client) {
      auto collected = wemp::collect_book(client, book);
      if (collected.ok()) (void)wemp::ensure_collect_task(client);
      return collected;
    });
    if (!done.ok()) return Outcome::error(done.error());
    return Outcome::value(book.book_id);
  });

  table.add("wemp_mp_by_article", Mode::Task, [](Invocation& inv) {
    const std::string base = ARG(inv.arg<std::string>("base"));
    const std::string link = ARG(inv.arg<std::string>("url"));
    return Outcome::from(with_client(state_of(inv), base, [&](wemp::WempClient& client) {
      return wemp::mp_by_article(client, link);
    }));
  });
}

}  // namespace commands::local_services
