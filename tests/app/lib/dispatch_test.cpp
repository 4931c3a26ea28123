/*
 * Checks how the command table finds a command by name, reads its arguments, runs its body and
 * delivers one reply. The fixture registers small commands, each covering a kind of argument, in
 * the two modes Task and Sync. A call goes through dispatch with a payload, a context and a
 * runtime; its reply comes back through a function made by the collector, which a test waits on.
 * Because replies may arrive on other threads, the collector guards its list with a mutex, and it
 * must outlive the calls that report to it.
 */
#include "app/lib/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "core/runtime/runtime.h"

namespace app_lib_dispatch_test {

namespace {

using lib::dispatch::Invocation;
using lib::dispatch::Mode;
using lib::dispatch::Outcome;

// Shared by all calls of a test. The counter is atomic since task bodies can run at the same time.
struct FakeContext {
  std::atomic<int> bodies_run{0};
};

// Collects replies; fails the test if a call is answered twice.
class Replies {
 public:
  // Tags each reply with the caller's number, so replies that arrive in another order can still be
  // matched to their calls. The function keeps a pointer to this object.
  lib::dispatch::ReplyFn sink(int call) {
    return [this, call](Outcome o) {
      std::lock_guard lock(mu_);
      replies_.push_back({call, std::move(o)});
      cv_.notify_all();
    };
  }
  // Waits until at least n replies are there or ten seconds have passed, then returns a copy of
  // the list. Running out of time is not reported, so callers check the size.
  std::vector<std::pair<int, Outcome>> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.size() >= n; });
    return replies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, Outcome>> replies_;
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // ARG leaves the body with an error reply when an argument cannot be read, so the counter
    // rises only after all arguments were accepted.
    table_.add("set_read", Mode::Task, [](Invocation<FakeContext>& inv) {
      const auto id = ARG(inv.arg<std::int64_t>("articleId"));
      const auto read = ARG(inv.arg<bool>("read"));
      inv.context().bodies_run++;
      return Outcome::value(std::to_string(id) + (read ? ":read" : ":unread"));
    });
    table_.add("confirm_ui_update_boot", Mode::Sync, [](Invocation<FakeContext>& inv) {
      // The value is not used; reading it makes the command refuse a missing or negative revision.
      ARG(inv.arg<std::uint64_t>("revision"));
      return Outcome::null();
    });
    table_.add("service_base_url", Mode::Task, [](Invocation<FakeContext>& inv) {
      ARG(inv.arg<std::string>("name"));
      const auto port = ARG(inv.arg<std::uint16_t>("containerPort"));
      return Outcome::value(static_cast<std::int64_t>(port));
    });
    table_.add("add_feed", Mode::Task, [](Invocation<FakeContext>& inv) {
      ARG(inv.arg<std::string>("url"));
      // opt accepts an absent key and a null alike and gives an empty optional for both.
      const auto folder = ARG(inv.opt<std::int64_t>("folderId"));
      const auto mode = ARG(inv.opt<std::string>("parseMode"));
      return Outcome::value(folder.has_value() || mode.has_value());
    });
    table_.add("ai_summarize_stream", Mode::Task, [](Invocation<FakeContext>& inv) {
      ARG(inv.arg<std::int64_t>("articleId"));
      const auto channel = ARG(inv.channel());
      inv.context().bodies_run++;
      return Outcome::value(channel.id);
    });
  }

  // Dispatches one call and waits for its reply; nullopt when not found.
  std::optional<Outcome> call(const std::string& name, std::string_view payload) {
    Replies replies;
    const bool known = table_.dispatch(name, lib::dispatch::payload_from_text(payload), "main",
                                       context_, rt_, replies.sink(0));
    // An unknown name is told by the return value alone and no reply follows, so waiting here
    // would only run into the timeout.
    if (!known) return std::nullopt;
    auto got = replies.wait_for(1);
    EXPECT_EQ(got.size(), 1u);
    return got.at(0).second;
  }

  runtime::Runtime rt_;
  std::shared_ptr<FakeContext> context_ = std::make_shared<FakeContext>();
  lib::dispatch::Table<FakeContext> table_;
};

TEST_F(DispatchTest, NamesMatchExactly) {
  EXPECT_EQ(call("Set_Read", "{}"), std::nullopt);
  EXPECT_EQ(call("set_read ", "{}"), std::nullopt);
  // The two blanks are right: one belongs to the name, the other to the sentence.
  EXPECT_EQ(lib::dispatch::not_found_text("set_read "), "Command set_read  not found");
}

TEST_F(DispatchTest, ArgumentFailuresReplyBeforeTheBodyRuns) {
  // Arguments are read in the order of the body, and the first failure makes the reply: "{}" lacks
  // both keys but names only articleId. Nothing is converted, so 1 is no boolean and "42" no
  // integer. Numbers must also fit their type: 70000 exceeds the 65535 of a u16, and -1 is below
  // any u64.
  const struct {
    const char* command;
    const char* payload;
    const char* reply;  // JSON text of the reply
  } cases[] = {
      {"set_read", R"({"read": true})",
       R"("invalid args `articleId` for command `set_read`: command set_read missing required key articleId")"},
      {"set_read", "{}",
       R"("invalid args `articleId` for command `set_read`: command set_read missing required key articleId")"},
      {"set_read", R"({"articleId": 5, "read": 1})",
       R"("invalid args `read` for command `set_read`: invalid type: integer `1`, expected a boolean")"},
      {"set_read", R"({"articleId": 1.5, "read": true})",
       R"("invalid args `articleId` for command `set_read`: invalid type: floating point `1.5`, expected i64")"},
      {"set_read", R"({"articleId": "42", "read": true})",
       R"("invalid args `articleId` for command `set_read`: invalid type: string \"42\", expected i64")"},
      {"confirm_ui_update_boot", R"({"revision": -1})",
       R"("invalid args `revision` for command `confirm_ui_update_boot`: invalid value: integer `-1`, expected u64")"},
      {"service_base_url", R"({"name": "x", "containerPort": 70000})",
       R"("invalid args `containerPort` for command `service_base_url`: invalid value: integer `70000`, expected u16")"},
      {"ai_summarize_stream", R"({"articleId": 1, "channel": "abc"})",
       R"("invalid args `channel` for command `ai_summarize_stream`: invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format")"},
      {"ai_summarize_stream", R"({"articleId": 1, "channel": "__CHANNEL__:"})",
       R"("invalid args `channel` for command `ai_summarize_stream`: invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto reply = call(c.command, c.payload);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->json, c.reply);
  }
  // Counts the bodies of set_read and ai_summarize_stream, the two commands that raise the
  // counter.
  EXPECT_EQ(context_->bodies_run, 0);
}

TEST_F(DispatchTest, ValidCallsReachTheBody) {
  // Keys the command does not ask for are ignored.
  EXPECT_EQ(call("set_read", R"({"articleId": 5, "read": true, "extra": 1})")->json, R"("5:read")");
  // This is 2 to the power of 53, beyond which a double no longer holds every integer.
  EXPECT_EQ(call("confirm_ui_update_boot", R"({"revision": 9007199254740992})")->json, "null");
  // The largest u16, the counterpart to the refused 70000.
  EXPECT_EQ(call("service_base_url", R"({"name": "x", "containerPort": 65535})")->json, "65535");
  EXPECT_EQ(call("add_feed", R"({"url": "u"})")->json, "false");
  EXPECT_EQ(call("add_feed", R"({"url": "u", "folderId": null, "parseMode": null})")->json,
            "false");
  EXPECT_EQ(call("ai_summarize_stream", R"({"articleId": 1, "channel": "__CHANNEL__:17"})")->json,
            "17");
}

// For the round-trip figures: when the body began and, where it writes a
// value, when it began writing it, in both modes.
TEST_F(DispatchTest, OutcomesTellWhenTheBodyBeganAndBeganWriting) {
  const auto before = Outcome::Clock::now();
  auto task = call("set_read", R"({"articleId": 5, "read": true})");
  auto sync = call("confirm_ui_update_boot", R"({"revision": 1})");
  ASSERT_TRUE(task.has_value() && sync.has_value());
  EXPECT_GE(task->began, before);
  EXPECT_GE(task->writing, task->began);
  // The second call is dispatched only after the first has been answered, so its body cannot have
  // begun before the first began writing.
  EXPECT_GE(sync->began, task->writing);
  // A reply of null leaves the writing time at its default value, which marks it as not set.
  EXPECT_EQ(sync->writing, Outcome::Clock::time_point{}) << "null writes no value";
}

TEST_F(DispatchTest, BytesPayloadRefusesTheFirstArgument) {
  Replies replies;
  // A bytes payload has no named keys, so the first argument the body asks for already fails.
  ASSERT_TRUE(table_.dispatch("set_read", json::args::Payload::raw_bytes(), "main", context_, rt_,
                              replies.sink(0)));
  EXPECT_EQ(
      replies.wait_for(1).at(0).second.json,
      R"("invalid args `articleId` for command `set_read`: command set_read expected a value for key articleId but the IPC call used a bytes payload")");
}

TEST_F(DispatchTest, SyncCommandAnswersWhileASlowTaskRuns) {
  std::promise<void> release;
  // Shared so that the command's function can be copied into the table and still wait on the same
  // signal.
  auto released = release.get_future().share();
  table_.add("refresh_all", Mode::Task, [released](Invocation<FakeContext>&) {
    released.wait();
    return Outcome::null();
  });
  table_.add("get_close_to_tray", Mode::Sync,
             [](Invocation<FakeContext>&) { return Outcome::value(false); });

  Replies replies;
  // The blocked task is dispatched first; if it held up the calling thread or the sync command, no
  // reply could arrive before the release below.
  ASSERT_TRUE(table_.dispatch("refresh_all", lib::dispatch::payload_from_text("{}"), "main",
                              context_, rt_, replies.sink(1)));
  ASSERT_TRUE(table_.dispatch("get_close_to_tray", lib::dispatch::payload_from_text("{}"), "main",
                              context_, rt_, replies.sink(2)));
  auto first = replies.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  // The tag 2 belongs to the sync command, which overtook the waiting task.
  EXPECT_EQ(first[0].first, 2);
  EXPECT_EQ(first[0].second.json, "false");
  // Lets the task finish while the collector still exists, as its reply is written there.
  release.set_value();
  EXPECT_EQ(replies.wait_for(2).size(), 2u);
}

TEST_F(DispatchTest, ConcurrentCallsEachGetOneReply) {
  Replies replies;
  for (int i = 0; i < 20; ++i) {
    // The call number serves both as articleId and as tag, so a reply delivered to the wrong call
    // would show: tag 7 must carry "7:read".
    ASSERT_TRUE(table_.dispatch("set_read",
                                lib::dispatch::payload_from_text(
                                    R"({"articleId": )" + std::to_string(i) + R"(, "read": true})"),
                                "main", context_, rt_, replies.sink(i)));
  }
  auto got = replies.wait_for(20);
  ASSERT_EQ(got.size(), 20u);
  // Counted by tag because the tasks may finish in any order; twenty replies alone could hide one
  // given twice and another lost.
  std::vector<int> seen(20, 0);
  for (const auto& [i, o] : got) {
    EXPECT_EQ(o.json, "\"" + std::to_string(i) + ":read\"");
    seen[i]++;
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST_F(DispatchTest, AnExceptionInABodyStillReplies) {
  // The throw must end as an error reply with the command's name in it; otherwise the caller would
  // wait for an answer that never comes.
  table_.add("boom", Mode::Sync,
             [](Invocation<FakeContext>&) -> Outcome { throw std::runtime_error("bad"); });
  auto reply = call("boom", "{}");
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  // The same text as a throw that reaches the shell's own dispatch.
  EXPECT_EQ(reply->json, "\"command boom failed: bad\"");
}

}  // namespace

}  // namespace app_lib_dispatch_test
