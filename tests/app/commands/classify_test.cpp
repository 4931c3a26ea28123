/*
 * Runs the classification commands against a fake model provider and checks tags, events and
 * request counts. Each article's text is the reply the model will give for it, so a test scripts
 * the model simply by inserting articles. A start command returns before its run is over; the run
 * then works on another thread and reports through events, which a recording app collects and lets
 * the test wait for. A gate inside the provider's reply holds a run at a chosen request, so
 * cancelling and second starts are tested without sleeping. Recorded events pile up, so clear them
 * before waiting for another run.
 */
#include "app/commands/classify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/lib/setup.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/ai_fakes.h"

namespace app_commands_classify_test {

namespace {

using namespace std::chrono_literals;

// Keeps the events a run emits from its worker thread and lets a test wait
// for them.
class RecordingApp : public testing_support::FakeApp {
 public:
  // Notifies on each event, whatever its name; the waiting thread decides by its own count whether
  // that was enough.
  void emit(std::string_view event, std::string_view json) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(event), std::string(json));
    changed_.notify_all();
  }
  // The payloads of `event` once `count` of them have arrived (30 s at most).
  std::vector<std::string> wait_for(std::string_view event, std::size_t count) {
    std::unique_lock lock(mu_);
    // The predicate counts again on every wake-up, so events that came before the call count too.
    // On a timeout the list returned is just shorter than asked.
    changed_.wait_for(lock, 30s, [&] { return of_locked(event).size() >= count; });
    return of_locked(event);
  }
  // Needed between two runs of one test: the done event of the first would otherwise satisfy the
  // wait for the second at once.
  void clear() {
    std::lock_guard lock(mu_);
    events.clear();
  }
  // A snapshot without waiting, for events that must already have come by then, or must not have
  // come at all.
  std::vector<std::string> of(std::string_view event) {
    std::lock_guard lock(mu_);
    return of_locked(event);
  }

 private:
  // The caller must hold mu_. It is apart from of() because wait_for() needs it with the mutex
  // already locked, and locking a std::mutex twice on one thread is undefined.
  std::vector<std::string> of_locked(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& [name, json] : events)
      if (name == event) out.push_back(json);
    return out;
  }
  // Guards the event list, which the run's thread appends to while the test's thread reads it.
  std::mutex mu_;
  std::condition_variable changed_;
};

// A gate the fake provider's thread waits at until the test opens it.
class Gate {
 public:
  // Runs on the provider's thread. After a timeout it goes on as if opened, and the test's own
  // checks have to notice.
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  // False if nobody arrived in time; tests assert on it before they act on a run they believe is
  // held.
  bool wait_arrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

class ClassifyTest : public testing_support::CommandTest {
 protected:
  ClassifyTest() {
    // Takes the program's full table, since the tests also use commands from outside
    // classification, such as add_rule.
    table_ = lib::build_command_table();
    // Each article's content is the reply the model gives for it.
    provider_.set_one_shot_reply([this](const std::string& body) {
      auto request = nlohmann::json::parse(body);
      // The second message is the user's prompt. What follows its first blank line is the
      // article's content, which goes back as the model's reply.
      const std::string user = request["messages"][1]["content"];
      // The count is raised before the hook runs, so the hook gets 1 for the first request and can
      // block on a chosen one before any reply is sent.
      const int n = ++requests_;
      if (on_request_) on_request_(n);
      return user.substr(user.find("\n\n") + 2);
    });
    provider_.start();
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://a.test/feed', 'A', 0)");
    // A feed with the e-book scheme, whose articles must not be offered for classification.
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES (2, 'ebook://abc', 'Book', 0)");
  }
  // Stopped here and not left to the member's destructor: the reply callback uses requests_ and
  // on_request_, which are declared after provider_ and so are destroyed before it.
  ~ClassifyTest() override { provider_.stop(); }

  // Inserts profile 1 and the assignment that points to it. A test that assigns again deletes both
  // rows first. An empty base_url means the fake provider; another one lets a test aim at a closed
  // port.
  void assign(const std::string& model, const std::string& base_url = "") {
    sql("INSERT INTO ai_profiles (id, name, protocol, base_url, api_key, created_at) "
        "VALUES (1, 'Fake', 'openai-chat', ?, '', 0)",
        base_url.empty() ? provider_.base_url() + "/v1" : base_url);
    sql("INSERT INTO ai_assignments (feature, profile_id, model) VALUES ('classify', 1, ?)", model);
  }
  // Writes the setting directly and not through the command, so a test can also store text that
  // the command would not produce, such as broken JSON.
  void labels(const std::string& json) {
    sql("INSERT INTO settings (key, value) VALUES ('classify_labels', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        json);
  }
  // An untagged article whose model reply is `reply`.
  void article(std::int64_t id, const std::string& reply, std::int64_t feed_id = 1) {
    sql("INSERT INTO articles (id, feed_id, guid, title, content_text, created_at) "
        "VALUES (?, ?, ?, ?, ?, 0)",
        id, feed_id, "g" + std::to_string(id), "t" + std::to_string(id), reply);
  }
  // Tells an article without a tag, shown as NULL, from one whose tag is the empty string, which
  // counts as classified.
  std::string tag_of(std::int64_t id) {
    return value<std::optional<std::string>>("SELECT ai_tag FROM articles WHERE id = ?", id)
        .value_or("NULL");
  }

  // Blocks until the command replies. For ai_classify_start that is when the run has been started,
  // not when it has ended.
  lib::Outcome run_call(const std::string& name, std::string_view payload = "{}") {
    std::promise<lib::Outcome> done;
    EXPECT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(payload), "main", context(),
                                rt_, [&](lib::Outcome o) { done.set_value(std::move(o)); }));
    return done.get_future().get();
  }
  // Carries recorder_ as the app, so that events of a run end up where wait_for() looks.
  std::shared_ptr<lib::CommandContext> context() {
    return std::make_shared<lib::CommandContext>(lib::CommandContext{recorder_, state_});
  }
  // Starts a run and returns its done payload.
  std::string start_and_wait(std::string_view payload = "{}") {
    EXPECT_EQ(run_call("ai_classify_start", payload).json, "null");
    // Asks for one done event since the last clear(), so a test that starts a second run clears
    // first. An empty string means that none came within the time limit.
    auto done = recorder_.wait_for(commands::kClassifyDoneEvent, 1);
    return done.empty() ? "" : done.back();
  }

  RecordingApp recorder_;
  testing_support::FakeProvider provider_;
  // Atomic because the provider's thread counts while the test's thread reads and resets.
  std::atomic<int> requests_{0};
  // Set before a run starts and called on the provider's thread for each request that gets a
  // scripted reply.
  std::function<void(int)> on_request_;
};

TEST_F(ClassifyTest, LabelsAreTrimmedAndTagCountsListLabelsFirstThenOtherTagsInByteOrder) {
  // The third label is a single ideographic space, which trimming removes as well. Labels that end
  // up empty are dropped, while the repeated one is kept: five go in, three are stored.
  EXPECT_EQ(run_call("set_classify_labels", R"({"labels":["  科技 ","","　","体育","体育"]})").json,
            "null");
  EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key = 'classify_labels'"),
            R"(["科技","体育","体育"])");
  EXPECT_EQ(run_call("get_classify_config").json,
            R"({"labels":["科技","体育","体育"],"auto":false})");
  for (const char* stored : {"true", "01", "1 "}) {
    SCOPED_TRACE(stored);
    sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('classify_auto', ?)", stored);
    EXPECT_NE(run_call("get_classify_config").json.find("\"auto\":false"), std::string::npos)
        << "off unless exactly 1";
  }
  EXPECT_EQ(run_call("set_classify_auto", R"({"on":true})").json, "null");
  EXPECT_EQ(run_call("get_classify_config").json,
            R"({"labels":["科技","体育","体育"],"auto":true})");

  // The label order is deliberately not alphabetical and one label is repeated, to show that the
  // listing follows the stored order and not a sorted one.
  labels(R"(["b","a","a"])");
  const char* tags[] = {"a", "a", "a", "c", "B", "B", "", " ", "tech"};
  std::int64_t id = 10;
  for (const char* tag : tags) {
    article(id, "x");
    // The article was inserted with the same id just before; the increment comes last and moves on
    // to the next tag.
    sql("UPDATE articles SET ai_tag = ? WHERE id = ?", std::string(tag), id++);
  }
  article(id, "untagged");
  // Labels come first in their order, and a repeated label gets its count only once: 3, then 0.
  // The other tags follow by byte value, so space comes before B, and B before c. Empty and NULL
  // tags are not listed.
  EXPECT_EQ(run_call("list_tag_counts").json,
            R"([{"tag":"b","count":0},{"tag":"a","count":3},{"tag":"a","count":0},)"
            R"({"tag":" ","count":1},{"tag":"B","count":2},{"tag":"c","count":1},)"
            R"({"tag":"tech","count":1}])");
  // A setting that does not parse reads as no labels, and the automatic switch is still reported
  // as stored.
  labels("not json");
  EXPECT_EQ(run_call("get_classify_config").json, R"({"labels":[],"auto":true})");
}

TEST_F(ClassifyTest, RunTagsNewestFirstAppliesRulesAndServesRepeatsFromTheCache) {
  assign("gpt-test");
  labels(R"(["科技","体育"])");
  // Both the code fence around the reply and the blanks around the tag have to be removed before
  // the tag is stored.
  article(1, "```json\n{\"tag\":\" 科技 \"}\n```");
  // A tag that is not a string gives the empty tag. That is stored, so the article counts as done
  // and is not asked about again.
  article(2, R"({"tag":42})");
  article(3, "体育");  // a bare word is no JSON: skipped, retried next run
  // This tag is not among the labels and is stored all the same.
  article(4, R"({"tag":"美食"})");
  article(5, R"({"tag":"体育"})", 2);  // e-book article: never a candidate
  article(6, R"({"tag":"科技"})");
  // An article that has a tag already is no candidate, which leaves articles 1 to 4.
  sql("UPDATE articles SET ai_tag = '旧' WHERE id = 6");
  // The rule matches on the tag, so it can take effect only once the run has set one: article 1
  // gets its star, article 4 does not.
  ASSERT_EQ(run_call("add_rule", R"({"field":"tag","matchType":"contains","pattern":"科",)"
                                 R"("action":"star","priority":0})")
                .ok,
            true);

  // The total counts articles worked through, including article 3, whose reply was unusable and
  // which stays untagged.
  EXPECT_EQ(start_and_wait(), "\"done:4\"");
  EXPECT_EQ(recorder_.of(commands::kClassifyProgressEvent),
            (std::vector<std::string>{R"({"done":1,"total":4})", R"({"done":2,"total":4})",
                                      R"({"done":3,"total":4})", R"({"done":4,"total":4})"}));
  EXPECT_EQ(tag_of(1), "科技");
  EXPECT_EQ(tag_of(2), "");
  EXPECT_EQ(tag_of(3), "NULL");
  EXPECT_EQ(tag_of(4), "美食");
  EXPECT_EQ(tag_of(5), "NULL");
  EXPECT_EQ(value<std::int64_t>("SELECT starred FROM articles WHERE id = 1"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT starred FROM articles WHERE id = 4"), 0);
  EXPECT_EQ(requests_.load(), 4);
  // Three entries for four requests: the reply that did not parse is not cached, or the article
  // would fail the same way in each later run.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_cache WHERE kind = 'classify'"), 3);
  EXPECT_FALSE(state_->classify_running->load());

  // Same labels and model: the cache answers for every article but the bare word.
  EXPECT_EQ(run_call("delete_tag", R"({"tag":"科技"})").json, "null");
  EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key = 'classify_labels'"),
            R"(["体育"])");
  sql("UPDATE articles SET ai_tag = NULL WHERE id IN (2, 4)");
  // Puts the labels back in their old order. The cached replies are found only for the same labels
  // in the same order.
  labels(R"(["科技","体育"])");
  recorder_.clear();
  EXPECT_EQ(start_and_wait(R"({"limit":null})"), "\"done:4\"");
  // One more than before: articles 1, 2 and 4 come from the cache and only article 3 goes to the
  // model again.
  EXPECT_EQ(requests_.load(), 5);
  EXPECT_EQ(tag_of(1), "科技");
  EXPECT_EQ(tag_of(4), "美食");

  // A new label order is a new key: the model is asked again.
  sql("UPDATE articles SET ai_tag = NULL WHERE id = 1");
  // Gives article 3 some tag, so that article 1 is the one candidate left in feed 1 for the run
  // with limit 1.
  sql("UPDATE articles SET ai_tag = 'z' WHERE id = 3");
  recorder_.clear();
  EXPECT_EQ(start_and_wait(R"({"labels":["体育","科技"],"feedId":1,"limit":1})"), "\"done:1\"");
  EXPECT_EQ(requests_.load(), 6);
  EXPECT_EQ(tag_of(1), "科技");
}

TEST_F(ClassifyTest, FiltersSelectByFeedFolderPublicationAndLimit) {
  assign("gpt-test");
  labels(R"(["x"])");
  sql("INSERT INTO folders (id, name, created_at) VALUES (7, 'F', 0)");
  sql("INSERT INTO feeds (id, url, title, folder_id, created_at) VALUES (3, 'https://c.test', 'C', "
      "7, 0)");
  article(1, R"({"tag":"x"})");
  article(2, R"({"tag":"x"})", 3);
  article(3, R"({"tag":"x"})", 3);
  // Article 2 has no publication time, so the filter on the last 24 hours leaves article 3 alone
  // in folder 7.
  sql("UPDATE articles SET published_at = strftime('%s','now') WHERE id IN (1, 3)");
  struct Case {
    const char* payload;
    const char* tagged;
  };
  // Filters combine: feed 1 is not in folder 7, so asking for both finds nothing. A limit of 0
  // takes no article and a negative one takes all. Limit 2 takes articles 3 and 2, although 1 and
  // 3 are those with a publication time.
  const Case cases[] = {
      {R"({"feedId":3})", "2,3"},           {R"({"folderId":7,"sinceHours":24})", "3"},
      {R"({"feedId":1,"folderId":7})", ""}, {R"({"limit":0})", ""},
      {R"({"limit":-1})", "1,2,3"},         {R"({"limit":2})", "2,3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    sql("UPDATE articles SET ai_tag = NULL");
    recorder_.clear();
    start_and_wait(c.payload);
    std::string tagged;
    // Collects the tagged ids in ascending order, which is how the table writes them, whatever
    // order the run took.
    for (std::int64_t id = 1; id <= 3; ++id)
      if (tag_of(id) == "x") tagged += (tagged.empty() ? "" : ",") + std::to_string(id);
    EXPECT_EQ(tagged, c.tagged);
  }
  // A fraction or a string where an integer belongs fails the call; it is not rounded or
  // converted.
  EXPECT_EQ(run_call("ai_classify_start", R"({"limit":12.5})").ok, false);
  EXPECT_EQ(run_call("ai_classify_start", R"({"feedId":"1"})").ok, false);
}

// A provider that is down ends the run at once; a reply that only this article
// gets wrong does not, unless the model gets three in a row wrong.
TEST_F(ClassifyTest, ProviderFailuresEndTheRunWithTheirTextArticleFailuresAreSkipped) {
  struct Case {
    const char* name;
    const char* model;
    bool closed_port;
    std::vector<std::string> replies;  // newest article first
    std::string done_prefix;
    int requests;
  };
  const std::string good = R"({"tag":"x"})";
  // The closed port sees no request at all. In the last case the good reply in third place starts
  // the count of bad ones afresh, so four bad replies in total do not end the run.
  const std::vector<Case> cases = {
      {"status", "fake-500", false, {good, good}, "\"error:AI 调用失败: OpenAI Chat HTTP 500", 1},
      {"connect", "m", true, {good, good}, "\"error:AI 调用失败: OpenAI Chat 连接失败", 0},
      {"three bad replies in a row",
       "m",
       false,
       {"no", "no", "no", good},
       "\"error:JSON 序列化失败",
       3},
      {"bad replies apart", "m", false, {"no", "no", good, "no", "no", good}, "\"done:6\"", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a case leaves behind has to go, the cache above all: a cached reply would save a
    // request and spoil the expected count.
    sql("DELETE FROM ai_assignments");
    sql("DELETE FROM ai_profiles");
    sql("DELETE FROM articles");
    sql("DELETE FROM ai_cache");
    assign(c.model, c.closed_port ? "http://127.0.0.1:1/v1" : "");
    labels(R"(["x"])");
    for (std::size_t i = 0; i < c.replies.size(); ++i)
      article(static_cast<std::int64_t>(c.replies.size() - i), c.replies[i]);
    recorder_.clear();
    provider_.http().clear_hits();
    requests_ = 0;
    const std::string done = start_and_wait();
    // With position 0, rfind tests for a prefix. The rest of an error text, which may hold details
    // of the failure, is left open.
    EXPECT_EQ(done.rfind(c.done_prefix, 0), 0u) << done;
    EXPECT_EQ(static_cast<int>(provider_.http().wait_for_hits(c.requests).size()), c.requests);
    EXPECT_FALSE(state_->classify_running->load());
  }
}

// A status that answers the article's own request skips it, so one article
// the provider always refuses cannot stop the runs that start from it; a
// status that answers the key, the quota or the server ends the run, and the
// next run, once the provider is back, takes every article.
TEST_F(ClassifyTest, StatusErrorsOfTheArticleSkipItThoseOfTheProviderEndTheRun) {
  struct Case {
    int status;
    bool ends_run;
  };
  const std::vector<Case> cases = {{400, false}, {413, false}, {422, false}, {401, true},
                                   {403, true},  {429, true},  {500, true},  {503, true}};
  const std::string good = R"({"tag":"x"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    sql("DELETE FROM ai_assignments");
    sql("DELETE FROM ai_profiles");
    sql("DELETE FROM articles");
    sql("DELETE FROM ai_cache");
    assign("m");
    labels(R"(["x"])");
    article(1, good);
    article(2, good);
    article(3, R"({"tag":"x","refused":1})");  // the newest, where every run starts
    // Switched by the test while the provider's thread may read it, hence atomic.
    std::atomic<bool> down{c.ends_run};
    // Returns the status to refuse with, or 0 to let the request through to its normal reply.
    provider_.set_refusal([&c, &down](const std::string& body) {
      if (c.ends_run) return down.load() ? c.status : 0;
      // Looks for the bare word, since the quotes around it are escaped inside the request body.
      // Only article 3 contains it.
      return body.find("refused") != std::string::npos ? c.status : 0;
    });
    recorder_.clear();
    std::string done = start_and_wait();
    if (c.ends_run) {
      EXPECT_EQ(done.rfind("\"error:AI 调用失败: OpenAI Chat HTTP " + std::to_string(c.status), 0),
                0u)
          << done;
      // Article 2 comes after the newest one, so its missing tag shows that the run stopped at the
      // first refusal.
      EXPECT_EQ(tag_of(2), "NULL");
      down = false;
    } else {
      // The refused article counts in the total, yet it keeps no tag, which makes it a candidate
      // for the next run.
      EXPECT_EQ(done, "\"done:3\"");
      EXPECT_EQ(tag_of(3), "NULL");
      EXPECT_EQ(tag_of(2), "x");
      EXPECT_EQ(tag_of(1), "x");
      // Gives the second run something new to tag, besides the refused article that it tries once
      // more.
      article(4, good);
    }
    // The second run: after the outage every article; after the refusal the
    // new article, the refused one tried again and skipped again.
    recorder_.clear();
    done = start_and_wait();
    EXPECT_EQ(done, c.ends_run ? "\"done:3\"" : "\"done:2\"");
    EXPECT_EQ(tag_of(c.ends_run ? 3 : 4), "x");
    EXPECT_EQ(tag_of(c.ends_run ? 1 : 3), c.ends_run ? "x" : "NULL");
    // The refusal callback refers to this round's variables, so it has to be removed before they
    // go out of scope.
    provider_.set_refusal(nullptr);
  }
}

TEST_F(ClassifyTest, PreparationFailuresAndMissingLabelsAreReported) {
  // Missing labels are the direct reply of the start command. A missing model, below, comes up
  // only inside the run: the start still answers null and the error arrives as the done event.
  EXPECT_EQ(run_call("ai_classify_start").json, "\"请先在设置里添加分类标签\"");
  EXPECT_FALSE(state_->classify_running->load());
  labels(R"(["x"])");
  article(1, R"({"tag":"x"})");
  EXPECT_EQ(start_and_wait(),
            "\"error:AI 调用失败: 尚未为「分类」分配模型，请到设置页 AI 区配置\"");
  recorder_.clear();
  // Calls the run directly, with the flag set as a start would have left it. The run has to clear
  // it on this early failure too, or no later run could start.
  state_->classify_running->store(true);
  commands::classify_run(recorder_, state_, {}, {});
  EXPECT_EQ(recorder_.of(commands::kClassifyDoneEvent),
            std::vector<std::string>{"\"error:AI 调用失败: 分类标签不能为空\""});
  EXPECT_FALSE(state_->classify_running->load());
}

// Articles go from 5 downwards, so the third request belongs to article 3. Cancelling takes effect
// between articles: that one is still tagged, and article 2 is not begun.
TEST_F(ClassifyTest, CancelDuringTheThirdArticleFinishesItAndStops) {
  assign("m");
  labels(R"(["x"])");
  for (std::int64_t id = 1; id <= 5; ++id) article(id, R"({"tag":"x"})");
  Gate third;
  on_request_ = [&](int n) {
    if (n == 3) third.arrive_and_wait();
  };
  ASSERT_EQ(run_call("ai_classify_start").json, "null");
  ASSERT_TRUE(third.wait_arrived());
  // The reply comes while the model call is still held, so cancelling does not wait for the run to
  // stop.
  EXPECT_EQ(run_call("ai_classify_cancel").json, "null");
  third.open();
  EXPECT_EQ(recorder_.wait_for(commands::kClassifyDoneEvent, 1),
            std::vector<std::string>{"\"done:3\""});
  EXPECT_EQ(tag_of(3), "x");
  EXPECT_EQ(tag_of(2), "NULL");
  EXPECT_EQ(recorder_.of(commands::kClassifyProgressEvent).size(), 3u);
}

// A second start while a run is going starts nothing and keeps its cancel.
TEST_F(ClassifyTest, StartDuringARunStartsNoSecondRunAndKeepsThePendingCancel) {
  assign("m");
  labels(R"(["x"])");
  for (std::int64_t id = 1; id <= 4; ++id) article(id, R"({"tag":"x"})");
  Gate first;
  on_request_ = [&](int n) {
    if (n == 1) first.arrive_and_wait();
  };
  ASSERT_EQ(run_call("ai_classify_start").json, "null");
  ASSERT_TRUE(first.wait_arrived());
  EXPECT_EQ(run_call("ai_classify_cancel").json, "null");
  // The manual start answers null as usual even though it starts nothing, while the automatic one
  // says false.
  EXPECT_EQ(run_call("ai_classify_start").json, "null");
  EXPECT_EQ(run_call("ai_classify_auto").json, "false");
  // A start that cleared this flag before finding the run busy would undo the user's cancel.
  EXPECT_TRUE(state_->classify_cancel->load());
  first.open();
  EXPECT_EQ(recorder_.wait_for(commands::kClassifyDoneEvent, 1),
            std::vector<std::string>{"\"done:1\""});
  EXPECT_EQ(requests_.load(), 1);

  // The next start is not cancelled by the old request.
  recorder_.clear();
  // Three articles are left after the first. The hook is still in place but reacts to request
  // number 1 only, so this run is not held.
  EXPECT_EQ(start_and_wait(), "\"done:3\"");
  EXPECT_EQ(recorder_.of(commands::kClassifyDoneEvent).size(), 1u);
}

TEST_F(ClassifyTest, AutomaticStartNeedsSwitchLabelsModelAndWork) {
  article(1, R"({"tag":"x"})");
  struct Step {
    const char* name;
    std::function<void()> setup;
  };
  // The steps build on each other: each supplies what the one before lacked, and its name says
  // what is still missing. The start must refuse at every stage.
  const Step steps[] = {
      {"switch stored as true",
       [&] { sql("INSERT INTO settings VALUES ('classify_auto', 'true')"); }},
      {"no labels", [&] { sql("UPDATE settings SET value = '1' WHERE key = 'classify_auto'"); }},
      {"no model", [&] { labels(R"(["x"])"); }},
      {"only e-book articles waiting",
       [&] {
         assign("m");
         sql("UPDATE articles SET feed_id = 2");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.setup();
    EXPECT_EQ(run_call("ai_classify_auto").json, "false");
    EXPECT_FALSE(state_->classify_running->load());
  }
  // Unlike a manual start, an automatic one that cannot run stays silent, so no error event
  // reaches the user.
  EXPECT_TRUE(recorder_.of(commands::kClassifyDoneEvent).empty());
}

TEST_F(ClassifyTest, TwoConcurrentAutomaticStartsRunOneRun) {
  assign("m");
  labels(R"(["x"])");
  sql("INSERT INTO settings VALUES ('classify_auto', '1')");
  for (std::int64_t id = 1; id <= 3; ++id) article(id, R"({"tag":"x"})");
  // Holds the winning run at its first request until both answers are in. Otherwise it could end
  // early and the second start would be judged with no run going.
  Gate first;
  on_request_ = [&](int n) {
    if (n == 1) first.arrive_and_wait();
  };
  std::promise<lib::Outcome> a, b;
  auto ctx = context();
  auto payload = [] { return lib::dispatch::payload_from_text("{}"); };
  table_.dispatch("ai_classify_auto", payload(), "main", ctx, rt_,
                  [&](lib::Outcome o) { a.set_value(std::move(o)); });
  table_.dispatch("ai_classify_auto", payload(), "main", ctx, rt_,
                  [&](lib::Outcome o) { b.set_value(std::move(o)); });
  std::vector<std::string> answers{a.get_future().get().json, b.get_future().get().json};
  // Either of the two calls may win, so the answers are sorted and only the pair is compared.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"false", "true"}));
  first.open();
  EXPECT_EQ(recorder_.wait_for(commands::kClassifyDoneEvent, 1),
            std::vector<std::string>{"\"done:3\""});
  // One request per article; a second run alongside would have asked for some of them twice.
  EXPECT_EQ(requests_.load(), 3);
  EXPECT_EQ(run_call("ai_classify_auto").json, "false") << "nothing left to classify";
}

TEST(ParseTagTest, ReadsTheTagMemberOrGivesEmpty) {
  struct Case {
    const char* reply;
    const char* tag;  // nullptr: not JSON
  };
  // The ideographic space in the first row is the character itself, since the compiler translates
  // the escape, and it has to be trimmed. JSON without a string under "tag" gives an empty tag,
  // while a bare word or trailing text is not JSON at all.
  const Case cases[] = {
      {"```json\n{\"tag\": \"\u3000体育 \"}\n```", "体育"},
      {"```\n{\"tag\":\"a\"}\n```", "a"},
      {" {\"tag\":\"a\"} ", "a"},
      {"{\"tag\":null}", ""},
      {"{\"label\":\"a\"}", ""},
      {"[\"a\"]", ""},
      {"\"a\"", ""},
      {"a", nullptr},
      {"{\"tag\":\"a\"} trailing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto tag = commands::parse_tag(c.reply);
    // The difference matters to a run: a failed parse leaves the article untagged for another try,
    // while an empty tag is stored and settles it.
    if (c.tag == nullptr) {
      EXPECT_FALSE(tag.ok());
    } else {
      ASSERT_TRUE(tag.ok()) << tag.error().text();
      EXPECT_EQ(*tag, c.tag);
    }
  }
}

}  // namespace

}  // namespace app_commands_classify_test
