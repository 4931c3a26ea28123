/*
 * Runs the official-account and Docker commands against a fake HTTP service and a fake `docker`
 * program, with a pacer that records pauses. The basic tests call commands one at a time and check
 * reply text, requests and docker calls. The lock tests dispatch many commands at once while the
 * test itself holds `state_->wemp`, the lock the official-account commands queue for. They then
 * check that unrelated commands still answer and that the queue drains after the unlock. Each
 * fixture drops its state before its fake service is destroyed.
 */
#include "app/commands/local_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/setup.h"
#include "core/companion/containers.h"
#include "core/store/feeds.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/counting_pacer.h"
#include "tests/support/fake_programs.h"
#include "tests/support/wemp_fake.h"

namespace app_commands_local_services_test {

// Registers the commands, swaps in the recording pacer and starts the fake service before a test
// body runs. Docker tests derive from it to add a fake program.
class LocalServiceCommandsTest : public testing_support::CommandTest {
 protected:
  LocalServiceCommandsTest() {
    commands::local_services::register_local_service_commands(table_);
    state_->pacer = pacer_;
    fake_.start();
  }
  // The cached client's pooled connection would hold up the fake's shutdown.
  ~LocalServiceCommandsTest() override { state_.reset(); }
  // `rest` is pasted in before the closing brace, so it must be empty or start with a comma:
  // `,"url":"u"` gives {"base":"...","url":"u"}.
  std::string with_base(const std::string& rest = "") {
    return R"({"base":")" + fake_.base() + "\"" + rest + "}";
  }

  std::shared_ptr<testing_support::CountingPacer> pacer_ =
      std::make_shared<testing_support::CountingPacer>();
  testing_support::WempFake fake_;
};

// The web host caps waiting calls by what they wait on: the official-account
// commands all queue for one client lock, so they must name one resource, or
// eight calls of each would take every thread between them.
TEST(ServiceCommandTraitsTest, TheOfficialAccountCommandsWaitOnOneService) {
  const lib::CommandTable table = lib::build_command_table();
  // A missing command becomes an empty string here and fails the next check, so the loop cannot
  // pass by comparing nothing with nothing.
  const std::string shared = table.waits_on("wemp_auth_status").value_or("");
  EXPECT_FALSE(shared.empty());
  for (const char* name : {"wemp_qr_start", "wemp_qr_status", "wemp_bookshelf", "wemp_add",
                           "wemp_collect", "wemp_mp_by_article"})
    EXPECT_EQ(table.waits_on(name), shared) << name;
  // An empty string means a known command that names no shared resource; an unregistered name
  // gives nullopt instead. The two must stay distinct.
  for (const char* name : {"get_proxy", "check_service", "list_feeds"})
    EXPECT_EQ(table.waits_on(name), "") << name;
  EXPECT_EQ(table.waits_on("wemp_nope"), std::nullopt);
}

TEST_F(LocalServiceCommandsTest, RepliesCarryTheRecordsByteForByte) {
  fake_.set_default("/weread", R"({"code":0,"data":{"configured":true}})");
  // The service reports a path inside its own file tree. The expected image_url below drops the
  // leading /app, puts the base in front and adds a `t` query.
  fake_.set_default("/weread/qr/code", R"({"code":0,"data":{"code":"/app/static/qrcode.png"}})");
  fake_.set_default("/weread/qr/status",
                    R"({"code":0,"data":{"login_status":false,"msg":"等待扫码"}})");
  // Of the two books, the plain id "1" is filtered out and MP_WXS_7 is kept. The author and intro
  // it lacks come back as empty strings, not as null or missing keys.
  fake_.set_default(
      "/weread/bookshelf",
      R"({"code":0,"data":{"books":[{"book_id":"1"},{"book_id":"MP_WXS_7","title":"号","cover":"c"}]}})");
  fake_.set_default("/weread/collect", R"({"code":0,"data":{"collected":3}})");
  fake_.set_default("/mps", R"({"code":0,"data":{"id":"MP_WXS_8","x":1}})");
  fake_.set_default(
      "/mps/by_article",
      R"({"code":0,"data":{"mp_id":"MP_WXS_8","mp_info":{"mp_name":"名","logo":"l","biz":"Mz=="}}})");
  // wemp_add goes on to check the collection tasks once the account is added, so this path needs
  // an answer as well.
  fake_.set_default("/message_tasks",
                    R"({"code":0,"data":{"list":[{"cron_exp":"*/30 * * * *"}]}})");
  // Replies are compared as raw text rather than parsed JSON, so key order and spacing are part of
  // what is checked.
  const std::pair<const char*, std::string> rows[] = {
      {"wemp_auth_status", "true"},
      {"wemp_qr_start",
       R"({"image_url":")" + fake_.base() + R"(/static/qrcode.png?t=1700000000","message":""})"},
      {"wemp_qr_status", R"({"login":false,"msg":"等待扫码"})"},
      {"wemp_bookshelf",
       R"([{"book_id":"MP_WXS_7","title":"号","author":"","cover":"c","intro":""}])"},
      {"wemp_mp_by_article", R"({"mp_id":"MP_WXS_8","name":"名","logo":"l","biz":"Mz=="})"},
      {"wemp_add", R"("MP_WXS_8")"},
      {"wemp_collect", R"("MP_WXS_7")"},
  };
  // Runs parallel to `rows`: entry i holds the extra arguments of row i, so both lists must change
  // together. The last three also show what is tolerated: spaces around the url, an unknown `more`
  // field in `mp`, and a `book` without author, cover or intro.
  const std::string extra[] = {
      "",
      "",
      "",
      "",
      R"(,"url":" https://mp.test/s/1 ")",
      R"(,"mp":{"mp_id":"MP_WXS_8","name":"名","logo":"l","biz":"Mz==","more":1})",
      R"(,"book":{"book_id":"MP_WXS_7","title":"号"})"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].first);
    const auto out = call(rows[i].first, with_base(extra[i]));
    EXPECT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, rows[i].second);
  }
  EXPECT_EQ(fake_.logins(), 1) << "one client and one token for the same base text";
}

TEST_F(LocalServiceCommandsTest, FailuresAreTheServiceErrorsText) {
  // A reply with code 0 is not enough for success: null data is reported as an error, and the add
  // stops before it looks at the tasks.
  fake_.set_default("/mps", R"({"code":0,"data":null})");
  auto out = call("wemp_add", with_base(R"(,"mp":{"mp_id":"a","name":"b","logo":"","biz":"c"})"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.json, R"("微信订阅服务错误: 服务返回空数据")");
  EXPECT_TRUE(fake_.hits_of("/message_tasks").empty()) << "no task check after a failed add";

  fake_.set_default("/mps", R"({"code":0,"data":{"id":""}})");
  out = call("wemp_add", with_base(R"(,"mp":{"mp_id":"a","name":"b","logo":"","biz":"c"})"));
  EXPECT_FALSE(out.ok) << "an empty id is no account to subscribe";
}

TEST_F(LocalServiceCommandsTest, MalformedRecordsAreRejectedBeforeAnyRequest) {
  // `intro` may be left out, as the collect row above shows, but an explicit null is rejected. The
  // second record fails because it has no `book_id`.
  for (const std::string& args : {with_base(R"(,"book":{"book_id":"MP_WXS_1","intro":null})"),
                                  with_base(R"(,"book":{"title":"x"})")}) {
    const auto out = call("wemp_collect", args);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.json.starts_with("\"invalid args `book` for command `wemp_collect`"))
        << out.json;
  }
  const auto out = call("wemp_add", with_base(R"(,"mp":{"mp_id":"a","biz":"c"})"));
  EXPECT_NE(out.json.find("missing field `name`"), std::string::npos) << out.json;
  // Not even a login was sent, so the arguments are decoded before the client is used.
  EXPECT_TRUE(fake_.hits().empty());
}

TEST_F(LocalServiceCommandsTest, ConcurrentCommandsNeverOverlapAtTheService) {
  // Holding each request for 30 ms gives overlapping calls time to show up in max_in_flight().
  fake_.set_delay_ms(30);
  fake_.set_default("/weread/qr/status", R"({"code":0,"data":{"msg":"等待"}})");
  fake_.set_default("/weread/bookshelf", R"({"code":0,"data":{"books":[]}})");
  std::vector<std::thread> callers;
  std::vector<lib::Outcome> outs(6);
  // Odd indexes poll the QR status and even ones read the bookshelf, three of each, so the check
  // covers different commands as well as repeats of one. `outs` has its full size before the
  // threads start and each thread writes its own slot, so no mutex is needed.
  for (std::size_t i = 0; i < outs.size(); ++i)
    callers.emplace_back(
        [&, i] { outs[i] = call(i % 2 ? "wemp_qr_status" : "wemp_bookshelf", with_base()); });
  for (auto& t : callers) t.join();
  for (const auto& o : outs) EXPECT_TRUE(o.ok) << o.json;
  EXPECT_EQ(fake_.max_in_flight(), 1);
  EXPECT_EQ(fake_.logins(), 1);
}

// Hides the real programs so that an installed Docker cannot answer, then installs a fake whose
// replies come from the rules each test adds.
class DockerCommandsTest : public LocalServiceCommandsTest {
 protected:
  DockerCommandsTest() {
    fakes_.hide_real_programs();
    fakes_.install("docker");
  }
  testing_support::FakePrograms fakes_;
};

TEST_F(DockerCommandsTest, VersionAndBaseUrl) {
  EXPECT_EQ(call("docker_version").json, "null") << "no rule: docker exits 99";
  fakes_.on("docker info *", 0, "27.0.1\n");
  // Docker prints one line for IPv4 and one for IPv6; both carry the published port 3002, which
  // wins over the fallback 3000. The we-mp-rss query below has no rule and fails, so its fallback
  // 8001 is used.
  fakes_.on("docker port rss-bridge 80", 0, "0.0.0.0:3002\n[::]:3002\n");
  EXPECT_EQ(call("docker_version").json, R"("27.0.1")");
  EXPECT_EQ(call("docker_autostart").json, R"("27.0.1")");
  EXPECT_EQ(
      call("service_base_url", R"({"name":"rss-bridge","containerPort":80,"fallbackPort":3000})")
          .json,
      R"("http://localhost:3002")");
  EXPECT_EQ(
      call("service_base_url", R"({"name":"we-mp-rss","containerPort":8001,"fallbackPort":8001})")
          .json,
      R"("http://localhost:8001")");
  // 70000 is above 65535, the highest port number, and makes the call fail instead of falling
  // back.
  EXPECT_FALSE(
      call("service_base_url", R"({"name":"x","containerPort":70000,"fallbackPort":1})").ok);
}

// The screens ask before they start a long exchange: what is wrong with a
// service's container comes back at once, in words that say what to do.
TEST_F(DockerCommandsTest, ServiceCheckNamesTheProblemAtOnce) {
  const char* inspect = "docker inspect -f {{.State.Running}} *";
  // The last two rows both exit with 1, so only the stderr text separates a missing container from
  // a daemon that is down. A null reply means the container is running.
  const struct {
    const char* name;
    const char* container;
    int exit_code;
    const char* out;
    const char* err;
    const char* want;
  } rows[] = {
      {"running", "we-mp-rss", 0, "true\n", "", "null"},
      {"stopped", "rss-bridge", 0, "false\n", "",
       R"("RSS-Bridge 已停止：请点「一键部署」重新部署，或在 Docker Desktop 里启动容器 rss-bridge")"},
      {"never deployed", "we-mp-rss", 1, "", "Error: No such object: we-mp-rss\n",
       R"("公众号服务还没有部署：请先点「部署公众号服务」")"},
      {"daemon down", "rss-bridge", 1, "",
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n",
       R"("Docker 没有运行：请先启动 Docker Desktop（侧栏的 Docker 按钮），再点「一键部署」（Docker 的原话：Cannot connect to the Docker daemon at unix:///var/run/docker.sock.）")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new set of fakes for each row keeps the inspect rule of one row from answering for the
    // next.
    testing_support::FakePrograms fakes;
    fakes.hide_real_programs();
    fakes.install("docker");
    fakes.on(inspect, row.exit_code, row.out, row.err);
    EXPECT_EQ(call("check_service", std::string(R"({"name":")") + row.container + "\"}").json,
              row.want);
  }
  testing_support::FakePrograms bare;
  bare.hide_real_programs();
  EXPECT_EQ(call("check_service", R"({"name":"we-mp-rss"})").json,
            R"("没有找到 Docker：请先安装 Docker Desktop，再点「部署公众号服务」")");
  // Only known service names are accepted: a foreign container name fails the call rather than
  // being looked up.
  EXPECT_FALSE(call("check_service", R"({"name":"other"})").ok);
}

// This thread keeps the client lock while it waits for both replies, so a command that tried to
// take that lock could not answer.
TEST_F(DockerCommandsTest, DockerAnswersWhileTheServiceClientIsBusy) {
  fakes_.on("docker info *", 0, "27.0.1\n");
  auto held = state_->wemp.lock();  // as a command deep in its retries would
  EXPECT_EQ(call("docker_version").json, R"("27.0.1")");
  EXPECT_EQ(
      call("service_base_url", R"({"name":"we-mp-rss","containerPort":8001,"fallbackPort":8001})")
          .json,
      R"("http://localhost:8001")");
}

TEST_F(DockerCommandsTest, DeployMovesTheServicesOwnFeedsToTheNewPort) {
  fakes_.on("docker image inspect *", 0, "[]");
  fakes_.on("docker port we-mp-rss 8001", 0, "0.0.0.0:65000\n");
  fakes_.on("docker rm -f we-mp-rss", 0);
  fakes_.on("docker run *", 0, "c0ffee\n");
  // Two of the four feeds should move: the /rss/ addresses on port 65000, under localhost and
  // under 127.0.0.1. The other two guard against loose matching: 650001 merely begins with the old
  // port's digits, and the /?action= address is on the old port but outside /rss/.
  sql("INSERT INTO feeds (url, title, created_at) VALUES ('http://localhost:65000/rss/MP_1', 'a', "
      "1),"
      " ('http://127.0.0.1:65000/rss/all', 'b', 1), ('http://localhost:650001/rss/x', 'c', 1),"
      " ('http://localhost:65000/?action=display&bridge=X', 'other service', 1)");
  const auto out = call("deploy_wemp");
  ASSERT_TRUE(out.ok) << out.json;
  const auto calls = fakes_.calls();
  // The index 3 below picks the fourth docker call, the `run` that publishes the port. An extra
  // docker call ahead of it would shift this index.
  ASSERT_GE(calls.size(), 4u);
  const std::string publish = calls[3].at(6);  // "127.0.0.1:{port}:8001"
  ASSERT_TRUE(publish.starts_with("127.0.0.1:")) << publish;
  const std::string port = publish.substr(10, publish.size() - 15);
  EXPECT_EQ(out.json,
            "\"容器已启动，服务正在初始化（约半分钟），请稍候再点「获取二维码」；端口 65000 "
            "不可用，改用 " +
                port + " 并迁移了 2 个旧订阅\"");
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM feeds WHERE url LIKE 'http://%:" + port +
                                "/rss/%'"),
            2);
  EXPECT_EQ(
      value<std::int64_t>("SELECT count(*) FROM feeds WHERE url = 'http://localhost:650001/rss/x'"),
      1);
  EXPECT_EQ(
      value<std::int64_t>("SELECT count(*) FROM feeds WHERE url LIKE 'http://localhost:65000/?%'"),
      1)
      << "another service's feed on the old port stays";
  // The port wait's 60 pauses of a second, then the task check's connection retries.
  const auto pauses = pacer_->pauses();
  // Has to be an ASSERT: with fewer pauses, begin() + 60 would run past the end of the vector.
  ASSERT_GE(pauses.size(), 60u);
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(pauses.begin(), pauses.begin() + 60),
            std::vector<std::chrono::milliseconds>(60, std::chrono::seconds(1)));
}

TEST_F(DockerCommandsTest, DeployFailureLeavesEverythingAsItWas) {
  fakes_.on("docker image inspect *", 1, "", "No such image\n");
  fakes_.on("docker pull *", 1, "", "pull access denied\n");
  const auto out = call("deploy_wemp");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.json,
            "\"拉取镜像 " + companion::containers::wemp_image() + " 失败：pull access denied\"");
  // The two calls are the image inspect and the pull. The deploy stops there, so an existing
  // container is neither removed nor replaced.
  EXPECT_EQ(fakes_.calls().size(), 2u);
}

// Few threads, so that queued waiters outnumber them many times over.
class ServiceLockTest : public testing_support::CommandTest {
 protected:
  // Sets up both fakes because the lock tests need both sides: the HTTP service for the queued
  // polls, and docker for the command that has to answer meanwhile.
  ServiceLockTest() : CommandTest(runtime::Options{2, 2, 8, std::chrono::seconds(10)}) {
    commands::local_services::register_local_service_commands(table_);
    state_->pacer = pacer_;
    fakes_.hide_real_programs();
    fakes_.install("docker");
    fakes_.on("docker info *", 0, "27.0\n");
    fake_.start();
    fake_.set_default("/weread/qr/status",
                      R"({"code":0,"data":{"login_status":false,"msg":"等"}})");
  }
  ~ServiceLockTest() override { state_.reset(); }

  // Dispatches without waiting for the answer; `done` runs once the command is answered, and the
  // outcome itself is dropped. Each call gets its own context, which shares the fixture's state
  // and so its client lock.
  void send(const std::string& name, const std::string& payload, std::function<void()> done) {
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
    ASSERT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(payload), "main", context,
                                rt_, [done](lib::Outcome) { done(); }));
  }

  // Until `count` callers wait in the client lock's queue, at most `limit`.
  void wait_queued(std::size_t count, std::chrono::seconds limit, const char* never) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls the queue length because a dispatched command reaches the lock at some later moment. A
    // failed ASSERT leaves just this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    while (state_->wemp.test_only_waiting() < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << never;
      std::this_thread::yield();
    }
  }

  // A command that needs no service lock answers within 10 seconds.
  void docker_version_answers(const char* starved, lib::Outcome& got) {
    std::promise<lib::Outcome> version;
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
    ASSERT_TRUE(table_.dispatch("docker_version", lib::dispatch::payload_from_text("{}"), "main",
                                context, rt_,
                                [&](lib::Outcome o) { version.set_value(std::move(o)); }));
    auto answer = version.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << starved;
    got = answer.get();
  }

  std::shared_ptr<testing_support::CountingPacer> pacer_ =
      std::make_shared<testing_support::CountingPacer>();
  testing_support::FakePrograms fakes_;
  testing_support::WempFake fake_;
};

// A service deep in its retries holds the client's lock; polls queued behind
// it wait as parked continuations, so they may outnumber the runtime's
// threads (workers and stand-ins) many times and other commands still answer.
TEST_F(ServiceLockTest, ConcurrentWaitersBeyondTheThreadsLeaveOtherCommandsAnswering) {
  // Taken before the first poll is sent, so that no poll can get through to the service and the
  // queue can reach its full length.
  auto held = state_->wemp.lock();
  const std::size_t waiters = rt_.worker_count() + 2 + 60;
  // `mu` guards `answered`, which the callbacks change while the test thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t answered = 0;
  const std::string payload = R"({"base":")" + fake_.base() + "\"}";
  for (std::size_t i = 0; i < waiters; ++i) {
    send("wemp_qr_status", payload, [&] {
      std::lock_guard<std::mutex> lk(mu);
      ++answered;
      cv.notify_all();
    });
  }
  // The version request must come after the whole queue has formed; sent earlier, it might find a
  // free thread and prove nothing.
  ASSERT_NO_FATAL_FAILURE(wait_queued(waiters, std::chrono::seconds(20), "the polls never queued"));

  lib::Outcome version;
  ASSERT_NO_FATAL_FAILURE(
      docker_version_answers("the queued polls starved the other commands", version));
  EXPECT_EQ(version.json, R"("27.0")");

  held.unlock();
  std::unique_lock<std::mutex> lk(mu);
  // The predicate is checked before waiting, so answers that arrived between the unlock and this
  // line are not missed.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return answered == waiters; }))
      << answered << " of " << waiters << " polls answered";
  // Every queued poll sends its own request; waiting together does not merge them into one.
  EXPECT_EQ(fake_.hits_of("/weread/qr/status").size(), waiters);
}

// A poll whose page went away before its turn gives the turn up: it never
// reaches the service, and the poll behind it is answered.
TEST_F(ServiceLockTest, AWaiterWhoseCallerIsGoneIsSkipped) {
  auto held = state_->wemp.lock();
  const std::string payload = R"({"base":")" + fake_.base() + "\"}";
  auto gone = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
  // Shared and captured by value, so the flag lives as long as the context that asks for it.
  auto page_open = std::make_shared<std::atomic<bool>>(true);
  gone->caller_waits = [page_open] { return page_open->load(); };
  std::atomic<bool> gone_answered{false};
  ASSERT_TRUE(table_.dispatch("wemp_qr_status", lib::dispatch::payload_from_text(payload), "main",
                              gone, rt_, [&](lib::Outcome) { gone_answered = true; }));
  std::promise<void> second;
  send("wemp_qr_status", payload, [&] { second.set_value(); });
  // Both polls must be queued before the page closes; otherwise the first could be dropped without
  // having waited for the lock at all.
  ASSERT_NO_FATAL_FAILURE(wait_queued(2, std::chrono::seconds(20), "the polls never queued"));
  *page_open = false;
  // The flag is already false at this point, so the first poll finds its caller gone when its turn
  // comes. The single hit counted below belongs to the second poll.
  held.unlock();
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fake_.hits_of("/weread/qr/status").size(), 1u);
  EXPECT_FALSE(gone_answered.load());
}

// Deployments waiting for the client's lock for their collection-task check
// are parked, not threads: more of them than the runtime has threads leave
// other commands answering, and all finish once the lock is free.
TEST_F(ServiceLockTest, DeploymentsWaitForTheLockWithoutHoldingThreads) {
  fakes_.on("docker image inspect *", 0, "[]");
  // No earlier container reports a port here, unlike in the feed migration test, where docker
  // names port 65000.
  fakes_.on("docker port we-mp-rss 8001", 1, "", "no such container\n");
  fakes_.on("docker rm -f we-mp-rss", 0);
  fakes_.on("docker run *", 0, "c0ffee\n");
  auto held = state_->wemp.lock();
  const std::size_t deployments = rt_.worker_count() + 2 + 2;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < deployments; ++i) {
    send("deploy_wemp", "{}", [&] {
      std::lock_guard<std::mutex> lk(mu);
      ++answered;
      cv.notify_all();
    });
  }
  // A deployment goes through its docker steps before it queues for the lock, hence a longer limit
  // than for the polls.
  ASSERT_NO_FATAL_FAILURE(
      wait_queued(deployments, std::chrono::seconds(60), "the deployments never queued"));
  lib::Outcome version;
  ASSERT_NO_FATAL_FAILURE(
      docker_version_answers("the waiting deployments held every thread", version));
  {
    // The braces release `mu` before the client lock is freed, so the callbacks can then record
    // their answers. Zero answers while all are queued shows that the reply waits for the task
    // check.
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(answered, 0u) << "a deployment answered before its task check";
  }
  held.unlock();
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return answered == deployments; }))
      << answered << " of " << deployments << " deployments answered";
}

}  // namespace app_commands_local_services_test
