// A command table over a fresh migrated store, called the way the shell
// calls it: by name with a JSON payload, answered once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/lib/command_context.h"
#include "app/lib/state.h"
#include "core/feed/fetch.h"
#include "core/runtime/runtime.h"
#include "core/secret/secret.h"
#include "core/store/pool.h"
#include "core/store/store.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() { init(); }
  // A runtime of the given size, for tests that count its threads.
  explicit CommandTest(runtime::Options options) : rt_(options) { init(); }

  void init() {
    auto pool = store::open(dir_ / "velthorn.db");
    EXPECT_TRUE(pool.ok());
    auto sealer = secret::init(dir_.path(), secret::KeyStorage::FileOnly);
    EXPECT_TRUE(sealer.ok());
    auto http = feed::fetch::new_shared_client();
    EXPECT_TRUE(http.ok());
    state_ = std::make_shared<lib::AppState>(*pool, *http, *sealer, rt_);
  }

  lib::Outcome call(const std::string& name, std::string_view payload = "{}") {
    std::promise<lib::Outcome> done;
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
    EXPECT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(payload), "main", context,
                                rt_, [&](lib::Outcome o) { done.set_value(std::move(o)); }));
    return done.get_future().get();
  }

  // A bytes call as the web host delivers it: `args` beside the bytes it
  // streamed to `file`.
  lib::Outcome call_upload(const std::string& name, std::string_view args,
                           const std::filesystem::path& file) {
    std::promise<lib::Outcome> done;
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
    context->upload_file = file;
    EXPECT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(args), "main", context, rt_,
                                [&](lib::Outcome o) { done.set_value(std::move(o)); }));
    return done.get_future().get();
  }

  const store::Pool& pool() const { return state_->store; }

  template <class... Args>
  void sql(std::string_view text, const Args&... binds) {
    auto r = store::pool::execute(pool(), text, binds...);
    ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << text;
  }
  template <class T, class... Args>
  T value(std::string_view text, const Args&... binds) {
    auto r = store::pool::query_value<T>(pool(), text, binds...);
    EXPECT_TRUE(r.ok()) << r.error().text() << "\n" << text;
    return r.ok() ? *r : T();
  }

  TempDir dir_;
  runtime::Runtime rt_;
  FakeApp app_;
  std::shared_ptr<lib::AppState> state_;
  lib::CommandTable table_;
};

}  // namespace testing_support
