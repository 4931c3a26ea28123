// The one managed state of the program, built by the set-up step and shared
// by every command and task for the life of the process. Each field is
// synchronised by itself; nothing locks the state as a whole.
#pragma once

#include <atomic>
#include <memory>

#include "core/companion/pacer.h"
#include "core/companion/wemp.h"
#include "core/feed/fetch.h"
#include "core/feed/icon_queue.h"
#include "core/runtime/runtime.h"
#include "core/secret/secret.h"
#include "core/store/pool.h"
#include "core/store/search_index.h"

namespace lib {

struct AppState {
  // `rt` must outlive the state: tasks may hold the last reference to the
  // state, and a runtime must never be destroyed from one of its workers.
  AppState(store::Pool store_pool, feed::fetch::SharedHttpClient http_client,
           secret::Sealer secret_sealer, runtime::Runtime& rt)
      : store(std::move(store_pool)),
        http(std::move(http_client)),
        sealer(std::move(secret_sealer)),
        runtime(rt) {}

  store::Pool store;
  // Catches the full-text index up behind the refresh passes, which nudge it.
  std::unique_ptr<store::search_index::Indexer> indexer =
      std::make_unique<store::search_index::Indexer>(store);
  // Feeds, pages and icons; a proxy change swaps the client inside it.
  feed::fetch::SharedHttpClient http;
  // The site icon searches of the refreshes, off their path; the set-up step makes it, with
  // the event that tells the page. Without one, a refresh searches its icon itself.
  std::unique_ptr<feed::icon_queue::IconQueue> icons;
  // Seals and opens the API keys and account passwords kept in the store.
  secret::Sealer sealer;
  std::shared_ptr<std::atomic<bool>> classify_cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> classify_running = std::make_shared<std::atomic<bool>>(false);
  // The cached official-account client; a command that talks to the service
  // holds its lock through its whole exchange.
  companion::wemp::ClientCache wemp;
  // Pauses and clock of the local services' waits; tests count them instead.
  std::shared_ptr<companion::Pacer> pacer = companion::real_pacer();
  std::atomic<bool> close_to_tray{false};
  std::atomic<bool> quitting{false};

  // The runtime that runs task commands and background work.
  runtime::Runtime& runtime;
};

}  // namespace lib
