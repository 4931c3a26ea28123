// The one managed state of the program, built by the set-up step and shared
// by every command and task for the life of the process. Each field is
// synchronised by itself; nothing locks the state as a whole.
#pragma once

#include <atomic>
#include <memory>

#include "core/runtime/runtime.h"
#include "core/store/pool.h"

namespace lib {

struct AppState {
  AppState(store::Pool store_pool, std::shared_ptr<runtime::Runtime> rt)
      : store(std::move(store_pool)), runtime(std::move(rt)) {}

  store::Pool store;
  // The shared HTTP client joins here with the network layer.
  std::shared_ptr<std::atomic<bool>> classify_cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> classify_running = std::make_shared<std::atomic<bool>>(false);
  // The cached official-account client joins here with the local services.
  std::atomic<bool> close_to_tray{false};
  std::atomic<bool> quitting{false};

  // The runtime that runs task commands and background work.
  std::shared_ptr<runtime::Runtime> runtime;
};

}  // namespace lib
