/*
 * Drives the AI profile, model list, assignment and connection test commands through the command
 * table, and checks both the JSON replies and the rows left in the database. The fixture builds
 * the table and starts a fake provider whose logged hits show what was really sent. The helpers
 * reply() and ok() make a call and keep its reply text in replies_, which TearDown() searches for
 * key material after the test. A test that uses call() directly has to push the reply itself to
 * have it searched. Hits pile up across calls, so tests clear them before counting.
 */
#include "app/commands/ai_profiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/lib/setup.h"
#include "core/ai/models.h"
#include "core/secret/secret.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/ai_fakes.h"
#include "tests/support/http_server.h"

namespace app_commands_ai_profiles_test {

namespace {

using nlohmann::json;

// Distinctive enough that a match in a reply means a leak, which is what TearDown() relies on. The
// second case of the add test spells the same text out by hand, so change both together or that
// case's replies are no longer searched for the key it stores.
constexpr std::string_view kKey = "sk-test-SECRET-7f3a";

class AiProfilesCommandsTest : public testing_support::CommandTest {
 protected:
  // The provider is started before the test body runs because tests build profile base URLs from
  // its address.
  AiProfilesCommandsTest() {
    table_ = lib::build_command_table();
    provider_.start();
  }

  // Every reply a test received: none may carry a key in any form.
  void TearDown() override {
    for (const std::string& r : replies_) {
      EXPECT_EQ(r.find(kKey), std::string::npos) << r;
      // Sealed text counts as a leak as well, so handing out the stored column unopened would fail
      // here just like handing out the clear key.
      EXPECT_EQ(r.find("sealed:v1:"), std::string::npos) << r;
    }
  }

  // Returns the raw reply text and makes no claim about success, so it serves both for expected
  // failures and for byte-exact comparisons.
  std::string reply(const std::string& name, const json& payload = json::object()) {
    lib::Outcome o = call(name, payload.dump());
    replies_.push_back(o.json);
    return o.json;
  }
  // For calls that must succeed. Parsing runs with exceptions off: a reply that is not JSON
  // becomes a discarded value instead of throwing here, after the failed expectation has already
  // recorded the raw text.
  json ok(const std::string& name, const json& payload = json::object()) {
    lib::Outcome o = call(name, payload.dump());
    replies_.push_back(o.json);
    EXPECT_TRUE(o.ok) << name << ": " << o.json;
    return json::parse(o.json, nullptr, false);
  }
  // Gives the JSON string form, quotes included, in which plain text and failure messages arrive:
  // text("a") is the three characters "a" with its quotes. Non-ASCII characters stay as they are,
  // since dump() does not escape them by default.
  static std::string text(std::string_view t) { return json(t).dump(); }

  // Creates the profile through the command rather than by SQL, so its values are normalised and
  // its key sealed as in real use. Returns the new id.
  std::int64_t add(const std::string& protocol, const std::string& base, std::string_view key,
                   const std::string& name = "p") {
    return ok("add_ai_profile",
              {{"name", name}, {"protocol", protocol}, {"baseUrl", base}, {"apiKey", key}})["id"]
        .get<std::int64_t>();
  }
  // Reads the raw column, so tests can tell sealed text, clear text and an empty value apart
  // before opening it.
  std::string stored_key(std::int64_t id) {
    return value<std::string>("SELECT api_key FROM ai_profiles WHERE id = ?", id);
  }
  // Returns the column's JSON text unparsed, which lets tests compare order, duplicates and blanks
  // exactly.
  std::string models_column(std::int64_t id) {
    return value<std::string>("SELECT models FROM ai_profiles WHERE id = ?", id);
  }
  // The OpenAI-style protocols expect the version in the base URL and append the rest, while the
  // Anthropic and Gemini cases pass the bare base_url() and get /v1 or /v1beta added for them.
  std::string chat_base() const { return provider_.base_url() + "/v1"; }

  testing_support::FakeProvider provider_;
  std::vector<std::string> replies_;
};

// The names are written out by hand, so a command added to the table is not covered until it is
// listed here too.
TEST_F(AiProfilesCommandsTest, EveryCommandIsRegisteredAsATask) {
  for (const char* name :
       {"add_ai_profile", "update_ai_profile", "delete_ai_profile", "list_ai_profiles",
        "set_profile_models", "fetch_ai_models", "test_ai_profile", "test_ai_connection",
        "set_ai_assignment", "list_ai_assignments"}) {
    EXPECT_EQ(table_.mode(name), lib::dispatch::Mode::Task) << name;
  }
}

TEST_F(AiProfilesCommandsTest, AddStoresNormalisedValuesWithTheKeySealed) {
  // Inputs come first, then the values expected both in the reply and, for the key, in the
  // database.
  struct Case {
    const char *name, *protocol, *base, *key;
    const char *want_name, *want_protocol, *want_base, *want_key;
  };
  // An alias is stored under its canonical protocol: claude as anthropic, ollama as openai-chat.
  // With claude, a blank name and an empty base are filled with that provider's defaults. In the
  // second case the base loses its outer whitespace and then its three trailing slashes, and the
  // name loses an ideographic space. For gemini, "///" shrinks to nothing and stays empty.
  const Case cases[] = {
      {"  ", "claude", "", "", "Anthropic", "anthropic", "https://api.anthropic.com", ""},
      {" Mine\u3000", "ollama", " \thttp://x.test/v1/// ", "  sk-test-SECRET-7f3a ", "Mine",
       "openai-chat", "http://x.test/v1", "sk-test-SECRET-7f3a"},
      {"g", "gemini", "///", " ", "g", "gemini", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::string raw =
        reply("add_ai_profile",
              {{"name", c.name}, {"protocol", c.protocol}, {"baseUrl", c.base}, {"apiKey", c.key}});
    // The parsed view supplies just the id and the creation time, which cannot be known
    // beforehand. The comparison itself uses the raw text, because this json type sorts object
    // members and would hide a change in their order.
    const json view = json::parse(raw);
    const std::int64_t id = view["id"].get<std::int64_t>();
    // Byte for byte, members in their order.
    EXPECT_EQ(raw, R"({"id":)" + std::to_string(id) + R"(,"name":)" + text(c.want_name) +
                       R"(,"protocol":)" + text(c.want_protocol) + R"(,"base_url":)" +
                       text(c.want_base) + R"(,"has_api_key":)" + (*c.want_key ? "true" : "false") +
                       R"(,"api_key_unreadable":false,"models":[],"created_at":)" +
                       std::to_string(view["created_at"].get<std::int64_t>()) + "}");
    const std::string stored = stored_key(id);
    // Tests the first character, so an empty want_key means no key. Such a key is stored as an
    // empty string and not as sealed emptiness, which keeps "no key" recognisable without opening
    // anything.
    if (*c.want_key) {
      EXPECT_TRUE(stored.starts_with(secret::kSealedPrefix)) << stored;
      EXPECT_EQ(state_->sealer.open(stored), c.want_key);
    } else {
      EXPECT_EQ(stored, "");
    }
    EXPECT_EQ(models_column(id), "[]");
  }

  // Name, base and key are trimmed, but the protocol is matched exactly. The leading blank makes
  // it unknown and is echoed, hence the two spaces in the message.
  EXPECT_EQ(reply("add_ai_profile",
                  {{"name", "x"}, {"protocol", " gemini"}, {"baseUrl", ""}, {"apiKey", ""}}),
            text("AI 调用失败: 未知协议:  gemini"));
  // Three rows for the three accepted cases: the refused call inserted nothing.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 3);
}

TEST_F(AiProfilesCommandsTest, UpdateReplacesKeepsOrClearsTheKey) {
  const std::int64_t id = add("openai", "http://a.test", kKey);
  // Starts from a complete argument set with an empty key, then lets `extra` override or add
  // members, so each call below shows just what it changes.
  auto update = [&](json extra) {
    json args = {{"id", id}, {"name", "n"}, {"baseUrl", "http://a.test"}, {"apiKey", ""}};
    args.update(extra);
    return reply("update_ai_profile", args);
  };
  // Reads and opens the column anew at each use, so it reflects the latest update.
  auto key = [&] { return state_->sealer.open(stored_key(id)); };

  // A blank key means "keep the stored one", because the page is never given the key and cannot
  // send it back.
  EXPECT_EQ(update({{"apiKey", "   "}}), "null");
  EXPECT_EQ(key(), kKey);
  // A new key is trimmed before sealing, and a null clearApiKey counts as not set.
  EXPECT_EQ(update({{"apiKey", " sk-new "}, {"clearApiKey", nullptr}}), "null");
  EXPECT_EQ(key(), "sk-new");
  // Clearing wins over a key sent in the same call.
  EXPECT_EQ(update({{"apiKey", "sk-ignored"}, {"clearApiKey", true}}), "null");
  EXPECT_EQ(stored_key(id), "");
  EXPECT_FALSE(ok("list_ai_profiles")[0]["has_api_key"].get<bool>());

  // A key stored in clear by an older version is written back trimmed, and sealed.
  sql("UPDATE ai_profiles SET api_key = '  sk-old  ' WHERE id = ?", id);
  // No key is sent, so the stored one is kept, yet it is rewritten in sealed form on the way. The
  // blank name is also sent on purpose for the check below.
  EXPECT_EQ(update({{"name", "  "}, {"baseUrl", " http://b.test// "}}), "null");
  EXPECT_TRUE(stored_key(id).starts_with(secret::kSealedPrefix));
  EXPECT_EQ(key(), "sk-old");
  // Unlike adding, updating does not replace a blank name with a default: it is stored empty. The
  // query needs no id because the test has a single profile.
  EXPECT_EQ(value<std::string>("SELECT name || '|' || base_url FROM ai_profiles"),
            "|http://b.test");

  // A key sealed under another installation's key cannot be read back but is kept.
  testing_support::TempDir other;
  auto foreign = secret::init(other.path(), secret::KeyStorage::FileOnly);
  // An ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(foreign.ok());
  const std::string unreadable = *foreign->seal("sk-elsewhere");
  sql("UPDATE ai_profiles SET api_key = ? WHERE id = ?", unreadable, id);
  // The update keeps the key without being able to open it, so the column has to stay byte for
  // byte the same rather than be blanked or sealed a second time.
  EXPECT_EQ(update(json::object()), "null");
  EXPECT_EQ(stored_key(id), unreadable);
  // A key that cannot be opened still counts as present; the separate flag checked next tells the
  // two situations apart.
  EXPECT_TRUE(ok("list_ai_profiles")[0]["has_api_key"].get<bool>());
  // The listing says so before the first use fails.
  EXPECT_TRUE(ok("list_ai_profiles")[0]["api_key_unreadable"].get<bool>());
  // Entering a new key is the way out: it replaces the unreadable one and the flag goes back to
  // false.
  EXPECT_EQ(reply("update_ai_profile",
                  {{"id", id}, {"name", "n"}, {"baseUrl", ""}, {"apiKey", "sk-new"}}),
            "null");
  EXPECT_FALSE(ok("list_ai_profiles")[0]["api_key_unreadable"].get<bool>());
  // Puts the unreadable key back so that the refused call below can be shown to leave it
  // untouched.
  sql("UPDATE ai_profiles SET api_key = ? WHERE id = ?", unreadable, id);

  // Leaving apiKey out is an argument error, not a request to keep the key. Keeping it takes an
  // explicit blank string.
  EXPECT_EQ(reply("update_ai_profile", {{"id", id}, {"name", "n"}, {"baseUrl", ""}}),
            text("invalid args `apiKey` for command `update_ai_profile`: command "
                 "update_ai_profile missing required key apiKey"));
  EXPECT_EQ(stored_key(id), unreadable);
  EXPECT_EQ(
      reply("update_ai_profile", {{"id", 999}, {"name", "n"}, {"baseUrl", ""}, {"apiKey", ""}}),
      text("找不到 AI 配置 / AI profile not found"));
}

TEST_F(AiProfilesCommandsTest, ListIsByIdAndModelListsAreStoredAsGiven) {
  EXPECT_EQ(reply("list_ai_profiles"), "[]");
  // Inserted out of id order, so a listing in insertion order would fail. Plain SQL is used to
  // plant values in their raw state: row 2 has a single blank as its key, and row 3 has a models
  // column that is not JSON.
  for (int id : {3, 1, 2}) {
    sql("INSERT INTO ai_profiles(id,name,protocol,api_key,models,created_at) "
        "VALUES(?,'p','gemini',?,?,7)",
        id, id == 2 ? " " : "", id == 3 ? "not json" : R"(["m"])");
  }
  json list = ok("list_ai_profiles");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[0]["models"], json::array({"m"}));
  EXPECT_EQ(list[1]["has_api_key"], true);  // one blank is a key
  // Models text that cannot be parsed reads as an empty list, so one bad row does not fail the
  // whole listing.
  EXPECT_EQ(list[2]["models"], json::array());

  // A list set by hand keeps its order, duplicates and blanks, in contrast to a fetched one, which
  // is sorted and has duplicates removed.
  EXPECT_EQ(reply("set_profile_models", {{"id", 1}, {"models", {"b", " a", "b"}}}), "null");
  EXPECT_EQ(models_column(1), R"(["b"," a","b"])");
  EXPECT_EQ(reply("set_profile_models", {{"id", 1}, {"models", json::array()}}), "null");
  EXPECT_EQ(models_column(1), "[]");
  EXPECT_EQ(reply("set_profile_models", {{"id", 99}, {"models", {"x"}}}), text("记录不存在: 99"));
  // Model ids must be strings. Only the refusal matters here, so call() is used and the message is
  // not pinned.
  EXPECT_FALSE(call("set_profile_models", R"({"id":1,"models":[1]})").ok);
}

TEST_F(AiProfilesCommandsTest, AssignmentsCheckFeatureModelAndProfileInThatOrder) {
  EXPECT_EQ(reply("list_ai_assignments"), "[]");
  const std::int64_t a = add("openai", "", "");
  const std::int64_t b = add("gemini", "", kKey);
  struct Case {
    const char* feature;
    std::int64_t profile;
    const char* model;
    std::string want;
  };
  // The features are matched exactly, so a capital or a trailing blank is unknown. The "tts" row
  // has a bad profile as well and still reports the feature, which shows that the feature is
  // checked first. An ideographic space counts as blank in a model.
  const Case refused[] = {
      {"Summarize", a, "m", "AI 调用失败: 未知功能: Summarize"},
      {"summarize ", a, "m", "AI 调用失败: 未知功能: summarize "},
      {"tts", 999, "m", "AI 调用失败: 未知功能: tts"},
      {"summarize", a, " \u3000 ", "AI 调用失败: 模型 ID 必填"},
      {"summarize", 999, "m", "记录不存在: 999"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.feature);
    EXPECT_EQ(reply("set_ai_assignment",
                    {{"feature", c.feature}, {"profileId", c.profile}, {"model", c.model}}),
              text(c.want));
  }
  // Counted before any valid assignment is made, so a refused call that wrote a row would show.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_assignments"), 0);

  auto assign = [&](const char* feature, std::int64_t profile, const char* model) {
    return reply("set_ai_assignment",
                 {{"feature", feature}, {"profileId", profile}, {"model", model}});
  };
  // The second assignment of a feature replaces the first, so three calls leave two rows. A model
  // that is not blank is stored as sent, outer blanks included.
  EXPECT_EQ(assign("summarize", a, "first"), "null");
  EXPECT_EQ(assign("summarize", b, " m "), "null");
  EXPECT_EQ(assign("speech", a, "tts-1"), "null");
  const std::string rows = reply("list_ai_assignments");
  EXPECT_EQ(json::parse(rows).size(), 2u);
  // Searches for one row's text instead of comparing the whole reply, which leaves the order of
  // the rows open.
  EXPECT_NE(rows.find(R"({"feature":"summarize","profile_id":)" + std::to_string(b) +
                      R"(,"model":" m "})"),
            std::string::npos)
      << rows;

  // Deleting a profile takes its assignments along; an unknown id is no failure.
  EXPECT_EQ(reply("delete_ai_profile", {{"id", b}}), "null");
  EXPECT_EQ(reply("delete_ai_profile", {{"id", 999}}), "null");
  // What is left belongs to profile a; the summarize row went with profile b.
  EXPECT_EQ(reply("list_ai_assignments"),
            R"([{"feature":"speech","profile_id":)" + std::to_string(a) + R"(,"model":"tts-1"}])");
}

TEST_F(AiProfilesCommandsTest, FetchModelsAsksEachProtocolsEndpointAndStoresTheSortedList) {
  // One profile per protocol, with the request it must cause and the list it must return.
  struct Case {
    const char* protocol;
    std::string base;
    std::string_view key;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // value "-": must be absent
    json want;
  };
  // The first base has blanks and a trailing slash to be trimmed. The second already ends in
  // /models, which must not be appended again, and without a key it must send no Authorization
  // header. The last two show the header in which Anthropic and Gemini expect the key.
  const Case cases[] = {
      {"openai-chat",
       " " + chat_base() + "/ ",
       kKey,
       "/v1/models",
       {{"Authorization", "Bearer " + std::string(kKey)}},
       {"a-model", "b-model"}},
      {"openai",
       chat_base() + "/models",
       "",
       "/v1/models",
       {{"Authorization", "-"}},
       {"a-model", "b-model"}},
      {"openai-responses",
       chat_base(),
       kKey,
       "/v1/models",
       {{"Authorization", "Bearer " + std::string(kKey)}},
       {"a-model", "b-model"}},
      {"claude",
       provider_.base_url(),
       kKey,
       "/v1/models",
       {{"x-api-key", std::string(kKey)}, {"anthropic-version", "2023-06-01"}},
       {"a-model", "b-model"}},
      {"gemini",
       provider_.base_url(),
       kKey,
       "/v1beta/models",
       {{"x-goog-api-key", std::string(kKey)}},
       {"gemini-2.5-flash", "gemini-2.5-pro"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Forgets the previous case's request, so that the single hit expected below can only be this
    // one.
    provider_.http().clear_hits();
    const std::int64_t id = add(c.protocol, c.base, c.key);
    EXPECT_EQ(ok("fetch_ai_models", {{"profileId", id}}), c.want);
    // The sorted list must be saved on the profile as well as returned.
    EXPECT_EQ(json::parse(models_column(id)), c.want);
    auto hits = provider_.http().wait_for_hits(1);
    // Stops here on a wrong count, because the checks below index the first hit.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].method, "GET");
    EXPECT_EQ(hits[0].path, c.path);
    for (const auto& [name, want] : c.headers) {
      if (want == "-") {
        EXPECT_FALSE(hits[0].headers.contains(name)) << name;
      } else {
        ASSERT_TRUE(hits[0].headers.contains(name)) << name;
        EXPECT_EQ(hits[0].headers.find(name)->second, want) << name;
      }
    }
  }
}

// The test server drops headers without a value, so the request itself is checked.
TEST(AiModelListRequest, AnthropicSendsAnEmptyKeyHeaderAndOpenAiNone) {
  // Blanks and the trailing slash around the base are removed before the path is added.
  auto anthropic = ai::models::list_request(ai::AiProtocol::Anthropic, " https://a.test/ ", "");
  EXPECT_EQ(anthropic.url, "https://a.test/v1/models");
  // An empty header and a missing one are different results: the first compares equal to "", the
  // second, checked below, tests false.
  EXPECT_EQ(http::client::find_header(anthropic.headers, "x-api-key"), "");
  auto openai = ai::models::list_request(ai::AiProtocol::OpenAiChat, "", "");
  // An empty base falls back to the provider's public endpoint.
  EXPECT_EQ(openai.url, "https://api.openai.com/v1/models");
  EXPECT_FALSE(http::client::find_header(openai.headers, "Authorization"));
}

TEST_F(AiProfilesCommandsTest, FetchModelsFailuresLeaveTheStoredListAlone) {
  // A separate server, so each path can give its own malformed or failing answer.
  testing_support::LocalHttpServer lists;
  // The handler captures by value because it runs on a later request, after this lambda's
  // arguments are gone.
  auto serve = [&](const std::string& path, int status, const std::string& body) {
    lists.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  // b, a, b must come back as a, b: sorted, with the duplicate dropped and the extra member
  // ignored.
  serve("/dup/v1/models", 200, R"({"data":[{"id":"b"},{"id":"a","x":1},{"id":"b"}]})");
  // The models/ prefix is removed where present, so gemini-x and gemini-z both come out bare, and
  // the embedding model is left out.
  serve(
      "/gem/v1beta/models", 200,
      R"({"models":[{"name":"models/gemini-x"},{"name":"models/embedding-y"},{"name":"gemini-z"}],"nextPageToken":"t"})");
  // A reply without a models member is a failure, not an empty list, which would otherwise wipe
  // the stored one.
  serve("/nomodels/v1beta/models", 200, "{}");
  // One entry without an id fails the whole reply, even though the first entry is usable.
  serve("/noid/v1/models", 200, R"({"data":[{"id":"a"},{"object":"model"}]})");
  // The body echoes the key, so this case also shows that it is redacted from the failure text.
  serve("/401/v1/models", 401, "refused key " + std::string(kKey));
  serve("/500/v1/models", 500, "");
  lists.start();
  // Started and stopped again to obtain a URL on which nothing listens any more.
  testing_support::LocalHttpServer closed;
  closed.start();
  const std::string refused = closed.url("/v1");
  closed.stop();

  struct Case {
    const char* protocol;
    std::string base;
    std::string want;  // a JSON reply on success, else the start of the failure text
    bool success;
  };
  const Case cases[] = {
      {"openai", lists.url("/dup/v1"), R"(["a","b"])", true},
      {"gemini", lists.url("/gem"), R"(["gemini-x","gemini-z"])", true},
      {"gemini", lists.url("/nomodels"), "AI 调用失败: Gemini 请求失败: ", false},
      {"openai", lists.url("/noid/v1"), "AI 调用失败: OpenAI Chat 请求失败: ", false},
      {"openai", lists.url("/401/v1"),
       "AI 调用失败: OpenAI Chat HTTP 401 API key 无效或权限不足 refused key [redacted]", false},
      {"openai", lists.url("/500/v1"), "AI 调用失败: OpenAI Chat HTTP 500 服务商出错，请稍后重试",
       false},
      {"openai", refused, "AI 调用失败: OpenAI Chat 连接失败，请检查 base_url 与网络", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const std::int64_t id = add(c.protocol, c.base, kKey);
    // Plants a list first, so that a failed fetch can be seen to leave it in place.
    ASSERT_EQ(reply("set_profile_models", {{"id", id}, {"models", {"kept"}}}), "null");
    // Goes through call() because the ok flag is needed, and therefore records the reply by hand
    // for TearDown().
    lib::Outcome o = call("fetch_ai_models", json{{"profileId", id}}.dump());
    replies_.push_back(o.json);
    EXPECT_EQ(o.ok, c.success) << o.json;
    if (c.success) {
      EXPECT_EQ(o.json, c.want);
      EXPECT_EQ(models_column(id), c.want);
    } else {
      // Compares just the start, since the failure text may go on with details that are not fixed
      // here.
      EXPECT_TRUE(json::parse(o.json).get<std::string>().starts_with(c.want)) << o.json;
      EXPECT_EQ(models_column(id), R"(["kept"])");
    }
  }

  // Six of the seven cases reach this server. A hit may be logged slightly after its answer, so
  // the count is taken once the sixth has arrived; taken earlier, it could grow by itself and
  // break the final check.
  const std::size_t before = lists.wait_for_hits(6).size();
  EXPECT_EQ(reply("fetch_ai_models", {{"profileId", 4242}}), text("profile 不存在: 4242"));
  // Written by SQL because adding a profile checks the protocol, while this row has to hold an
  // unknown one.
  sql("INSERT INTO ai_profiles(id,name,protocol,created_at) VALUES(77,'x','OpenAI',0)");
  EXPECT_EQ(reply("fetch_ai_models", {{"profileId", 77}}), text("未知协议: OpenAI"));
  EXPECT_EQ(lists.hits().size(), before);
}

TEST_F(AiProfilesCommandsTest, ConnectionTestsSendTheProbeAndReplyWithTheAnswer) {
  // The fake provider's fixed answer in the form the command returns it, with quotes and non-ASCII
  // text to exercise the encoding.
  const std::string answer = text("Hello, world — \"多\" ✓");
  struct Case {
    const char* name;
    json config;
    std::string want;
    const char* path;  // nullptr: nothing may be sent
  };
  // The first two cases reach the provider. The others must be refused beforehand: protocol names
  // are case-sensitive, gemini needs a key that is not blank, and the model member may be blank
  // but not absent. The extra member in the second case is ignored.
  const Case cases[] = {
      {"alias with default model",
       {{"provider", "claude"},
        {"api_key", kKey},
        {"base_url", provider_.base_url() + "/"},
        {"model", " "}},
       answer,
       "/v1/messages"},
      {"keyless compatible server",
       {{"provider", "ollama"},
        {"api_key", ""},
        {"base_url", chat_base()},
        {"model", "m"},
        {"extra", 1}},
       answer,
       "/v1/chat/completions"},
      {"capitals",
       {{"provider", "OpenAI"}, {"api_key", ""}, {"base_url", ""}, {"model", ""}},
       text("AI 调用失败: 未知协议: OpenAI"),
       nullptr},
      {"blank key",
       {{"provider", "gemini"},
        {"api_key", " \t"},
        {"base_url", provider_.base_url()},
        {"model", ""}},
       text("AI 调用失败: 缺少 API key"),
       nullptr},
      {"no model member",
       {{"provider", "openai"}, {"api_key", ""}, {"base_url", chat_base()}},
       text("invalid args `config` for command `test_ai_connection`: missing field `model`"),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.http().clear_hits();
    EXPECT_EQ(reply("test_ai_connection", {{"config", c.config}}), c.want);
    // A hit is logged only after its answer went out.
    auto hits = c.path ? provider_.http().wait_for_hits(1) : provider_.http().hits();
    if (c.path == nullptr) {
      EXPECT_TRUE(hits.empty());
      continue;
    }
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, c.path);
    json body = json::parse(hits[0].body);
    EXPECT_NE(hits[0].body.find("Reply with exactly: ok"), std::string::npos);
    EXPECT_NE(hits[0].body.find("ping"), std::string::npos);
    if (std::string(c.name) == "alias with default model") {
      // A blank model is replaced by the provider's default, and the probe limits the answer to a
      // few tokens.
      EXPECT_EQ(body["model"], "claude-haiku-4-5");
      EXPECT_EQ(body["max_tokens"], 8);
    } else {
      // Reached by the keyless server alone, so an empty key must send no Authorization header at
      // all.
      EXPECT_FALSE(hits[0].headers.contains("Authorization"));
    }
  }

  // The stored profile's key and endpoint with the model given; a refusal that echoes
  // the key comes back with it blanked out.
  const std::int64_t id = add("openai-chat", chat_base(), kKey);
  EXPECT_EQ(reply("test_ai_profile", {{"profileId", id}, {"model", "gpt-test"}}), answer);
  // This model name makes the fake provider refuse with 401. The reply goes into replies_, so
  // TearDown() is what verifies that the echoed key is gone.
  const std::string refusal = reply("test_ai_profile", {{"profileId", id}, {"model", "fake-401"}});
  EXPECT_NE(refusal.find("AI 调用失败: OpenAI Chat HTTP 401 API key 无效或权限不足"),
            std::string::npos)
      << refusal;
  // Has a working endpoint but no key, so an empty hit log proves that the refusal comes before
  // any request.
  const std::int64_t keyless = add("gemini", provider_.base_url(), "");
  provider_.http().wait_for_hits(2);  // the two tests above, before they are forgotten
  provider_.http().clear_hits();
  EXPECT_EQ(reply("test_ai_profile", {{"profileId", keyless}, {"model", ""}}),
            text("AI 调用失败: 缺少 API key"));
  EXPECT_EQ(reply("test_ai_profile", {{"profileId", 999}, {"model", ""}}),
            text("找不到 AI 配置 / AI profile not found"));
  EXPECT_TRUE(provider_.http().hits().empty());
}

}  // namespace

}  // namespace app_commands_ai_profiles_test
