/*
 * Runs the embedded PHP client under a harness that feeds it scripted replies and reports its
 * requests, result, error and cache as JSON. The helpers at the top build those replies; the
 * fixture fills the template, writes client and scenario to a temporary directory and starts php
 * on them. Tests then compare the recorded requests with the replies consumed, in order. A second
 * fixture serves the filled script with PHP's web server and runs the login check command against
 * it. Both need php on the machine, and the signature test also needs Python with oauthlib.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/commands/x_bridge.h"
#include "app/companion/x_client_template.h"
#include "core/companion/rssbridge.h"
#include "core/companion/runner.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/fake_programs.h"
#include "tests/support/paths.h"
#include "tests/support/php_server.h"
#include "tests/support/temp_dir.h"

namespace app_companion_x_client_script_test {

namespace rssbridge = companion::rssbridge;
namespace runner = companion::runner;
using nlohmann::json;

// Both texts are compared in full with the error the script raises, so a change of wording there
// must be repeated here.
const std::string kNoTimelineGuest =
    "X 没有向未登录访问提供该账号的时间线（可能仅登录后可见；可在 X 订阅面板填入 auth_token/ct0 "
    "登录态后重试）";
const std::string kNoTweetsLoggedIn =
    "登录态下仍取不到该账号推文：auth_token/ct0 可能已过期（在 X 订阅面板更新，或用面板里的「校验」"
    "按钮确认），或该账号为受保护账号（仅关注者可见）";

// Builds a user lookup reply in one of two shapes: names under "legacy", or names under "core"
// with the picture under "avatar". The names differ between the shapes, so a test can tell which
// one was read. The rest_id 42 returns later as the userId of the timeline request.
json user_reply(bool with_legacy = true) {
  json result = {{"__typename", "User"}, {"rest_id", "42"}};
  if (with_legacy) {
    result["legacy"] = {{"screen_name", "nasa"}, {"name", "NASA"}};
  } else {
    result["core"] = {{"screen_name", "NASA"}, {"name", "N A S A"}};
    result["avatar"] = {{"image_url", "https://pbs.example/a.jpg"}};
  }
  return {{"status", 200}, {"body", {{"data", {{"user", {{"result", result}}}}}}}};
}

// Builds one timeline entry whose text derives from its id: "1" gives entryId "tweet-1" and
// full_text "text 1". A promoted entry differs only by its promotedMetadata key.
json tweet_entry(const std::string& id, bool promoted = false) {
  json item = {{"tweet_results",
                {{"result",
                  {{"rest_id", id},
                   {"legacy", {{"full_text", "text " + id}}},
                   {"core", {{"user_results", {{"result", {{"rest_id", "42"}}}}}}}}}}}};
  if (promoted) item["promotedMetadata"] = {{"advertiser", "ads"}};
  return {{"entryId", "tweet-" + id},
          {"content", {{"entryType", "TimelineTimelineItem"}, {"itemContent", item}}}};
}

// Wraps entries in a timeline reply. By default a TimelineClearCache instruction comes first, so
// the entries sit in the second instruction; without it only one instruction is left, which the
// client reports to a guest as a missing timeline.
json timeline_reply(json entries, bool two_instructions = true) {
  json instructions = json::array();
  if (two_instructions) instructions.push_back({{"type", "TimelineClearCache"}});
  instructions.push_back({{"type", "TimelineAddEntries"}, {"entries", std::move(entries)}});
  return {{"status", 200},
          {"body",
           {{"data",
             {{"user",
               {{"result",
                 {{"__typename", "User"},
                  {"timeline_v2", {{"timeline", {{"instructions", instructions}}}}}}}}}}}}}};
}

json guest_token(const std::string& token) {
  return {{"status", 200}, {"body", {{"guest_token", token}}}};
}

// The reply that makes a guest client fetch a new token once and repeat the user lookup.
json refused() { return {{"status", 403}, {"body", ""}}; }

// Compares the whole "name: value" line exactly, including case and spacing.
bool has_header(const json& call, const std::string& line) {
  for (const auto& h : call["headers"])
    if (h == line) return true;
  return false;
}

// Looks at the name only; the added colon keeps a longer header name with the same start from
// matching.
bool has_header_named(const json& call, const std::string& name) {
  for (const auto& h : call["headers"])
    if (h.get<std::string>().rfind(name + ":", 0) == 0) return true;
  return false;
}

class XClientScriptTest : public ::testing::Test {
 protected:
  // The embedded template filled as an installation fills it.
  std::filesystem::path write_client(const rssbridge::ClientValues& values) {
    // The counter is shared with the scenario files, so no name repeats within a test: a client
    // written first is client1.php and its scenario is scenario2.json.
    const auto path = dir_ / ("client" + std::to_string(++files_) + ".php");
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before php opens it.
    std::ofstream(path, std::ios::binary)
        << rssbridge::fill_client_template(app_companion::x_client_template(), values);
    return path;
  }
  // The values are the id for the user lookup, the id for the tweets request, the proxy and the
  // login; the last two are left unset for a guest.
  std::filesystem::path guest_client() { return write_client({"UBSN", "TWEETS", {}, {}}); }
  std::filesystem::path logged_in_client() {
    return write_client({"UBSN", "TWEETS", std::string("http://host.docker.internal:7890"),
                         rssbridge::Login("tok", "csrf")});
  }

  // Returns what php printed. If php cannot be started the result is empty; a non-zero exit is
  // recorded as a failure with both output streams, but the output is still returned.
  std::string php(const std::vector<std::string>& args) {
    auto out = runner::run_program("php", args);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    if (!out.ok()) return {};
    EXPECT_EQ(out->exit_code, 0u) << runner::decode(out->stdout_bytes)
                                  << runner::decode(out->stderr_bytes);
    return runner::decode(out->stdout_bytes);
  }

  // Runs one call of the client in the harness.
  json run(const std::filesystem::path& client, const json& scenario) {
    // The scenario names the method to call, its arguments, the replies to hand out and, where
    // given, the starting cache.
    const auto file = dir_ / ("scenario" + std::to_string(++files_) + ".json");
    std::ofstream(file) << scenario.dump();
    const std::string harness = testing_support::fixtures_dir() + "/xbridge/harness.php";
    const std::string out = php({harness, client.string(), file.string()});
    // Parsing without exceptions turns bad output, such as a PHP warning printed before the JSON,
    // into a test failure that shows the raw text.
    json parsed = json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }

  // A private constant of the filled class.
  std::string constant(const std::filesystem::path& client, const std::string& name) {
    // Path and constant name travel as program arguments and are not pasted into the PHP code, so
    // they need no quoting. Reflection reads the constant although it is private.
    return php({"-r",
                "require $argv[1]; echo (new ReflectionClass('TwitterClient'))"
                "->getConstant($argv[2]);",
                client.string(), name});
  }

  testing_support::TempDir dir_;
  int files_ = 0;
};

TEST_F(XClientScriptTest, HostileValuesStayValidPhpAndReachTheScriptUnchanged) {
  // Each value could break a quoted PHP string or the filling itself: quotes, a final backslash
  // that would escape the closing quote, and text shaped like %%NAME%%, which must come through
  // literally even when another value is filled in.
  const std::string values[] = {
      "'",      "\\", "a\\'b", "ends with\\", "%%X_CT0%%", "'; phpinfo(); //", "x%%UBSN_ID%%y",
      "ünïcode"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // The suffixes 2 to 5 make the five constants differ, so two swapped values would show up.
    const auto client =
        write_client({value, value + "2", value + "3", rssbridge::Login(value + "4", value + "5")});
    // The syntax check parses the file without running it, so a quoting error is reported as such
    // before the script is loaded below.
    EXPECT_NE(php({"-l", client.string()}).find("No syntax errors"), std::string::npos);
    const json constants = json::parse(
        php({"-r",
             "require $argv[1]; $c = new ReflectionClass('TwitterClient'); echo json_encode(["
             "$c->getConstant('UBSN_ID'), $c->getConstant('USERTWEETS_ID'),"
             "$c->getConstant('PROXY'), $c->getConstant('AUTH_TOKEN'), $c->getConstant('CT0')]);",
             client.string()}));
    EXPECT_EQ(constants, json({value, value + "2", value + "3", value + "4", value + "5"}));
  }
}

TEST_F(XClientScriptTest, GuestLookupRefusedOnceIsRetriedWithAFreshGuestToken) {
  // Replies are used up in order: token g1, a 403 for the user lookup, token g2, then the user and
  // the timeline. That makes five requests, with the second activation at index 2.
  const json out = run(guest_client(), {{"call", "fetchUserTweets"},
                                        {"args", {"nasa"}},
                                        {"replies",
                                         {guest_token("g1"), refused(), guest_token("g2"),
                                          user_reply(), timeline_reply({tweet_entry("1")})}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const json& calls = out["calls"];
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["url"], "https://api.x.com/1.1/guest/activate.json");
  EXPECT_EQ(calls[0]["options"]["post"], 1);
  EXPECT_FALSE(calls[0]["options"].contains("proxy"));
  // Index 1 is the refused lookup and index 3 its repetition, which must carry the new token.
  EXPECT_TRUE(has_header(calls[1], "x-guest-token: g1"));
  EXPECT_TRUE(has_header(calls[3], "x-guest-token: g2"));
  // The variables are URL-encoded JSON, where %7B is a brace, %22 a quote and %3A a colon. Only
  // the start is compared, since further parameters follow.
  EXPECT_EQ(calls[3]["url"].get<std::string>().rfind(
                "https://api.x.com/graphql/UBSN/UserByScreenName?variables=%7B%22screen_name%22%3A%"
                "22nasa%22%2C%22withHighlightedLabel%22%3Atrue%7D",
                0),
            0u);
  // The userId 42 is the rest_id from the user reply, so this also shows that the lookup result
  // feeds the timeline request.
  EXPECT_EQ(calls[4]["url"].get<std::string>().rfind(
                "https://api.x.com/graphql/TWEETS/UserTweets?variables=%7B%22userId%22%3A%2242%22%"
                "2C%22count%22%3A40%2C%22includePromotedContent%22%3Atrue",
                0),
            0u);
  EXPECT_NE(calls[4]["url"].get<std::string>().find(
                "&features=%7B%22rweb_tipjar_consumption_enabled%22%3Atrue%2C"),
            std::string::npos);
  EXPECT_EQ(out["result"]["tweets"].size(), 1u);
  // The cache must hold the token that worked, not g1, and the user's id under the requested name.
  EXPECT_EQ(out["cache"]["twitter"]["guest_token"], "g2");
  EXPECT_EQ(out["cache"]["twitter"]["nasa"]["rest_id"], "42");
}

TEST_F(XClientScriptTest, SecondRefusalPropagates) {
  // The retry happens once: after the second 403 the exception leaves the client, and the count of
  // four shows that no third token was fetched.
  const json out = run(guest_client(),
                       {{"call", "fetchUserTweets"},
                        {"args", {"nasa"}},
                        {"replies", {guest_token("g1"), refused(), guest_token("g2"), refused()}}});
  EXPECT_EQ(out["class"], "HttpException");
  EXPECT_EQ(out["calls"].size(), 4u);
}

TEST_F(XClientScriptTest, LoggedInRequestsCarryCookieAndCsrfThroughTheProxyWithoutGuestToken) {
  // The cache is seeded with a guest token that a logged-in client must ignore. Only two replies
  // are given, since no activation request is due.
  const json out =
      run(logged_in_client(), {{"call", "fetchUserTweets"},
                               {"args", {"nasa"}},
                               {"cache", {{"twitter", {{"guest_token", "stale"}}}}},
                               {"replies", {user_reply(), timeline_reply({tweet_entry("1")})}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  ASSERT_EQ(out["calls"].size(), 2u);
  for (const json& call : out["calls"]) {
    EXPECT_EQ(call["headers"][0].get<std::string>().rfind("authorization: Bearer ", 0), 0u);
    EXPECT_TRUE(has_header(call, "cookie: auth_token=tok; ct0=csrf"));
    EXPECT_TRUE(has_header(call, "x-csrf-token: csrf"));
    EXPECT_FALSE(has_header_named(call, "x-guest-token"));
    EXPECT_EQ(call["options"]["proxy"], "http://host.docker.internal:7890");
  }
}

TEST_F(XClientScriptTest, UserWithoutLegacyGetsOneFromTheNewForm) {
  // This user has no "legacy" object, so the client must build one from "core" and "avatar" for
  // the code that reads the old shape.
  const json out = run(
      guest_client(),
      {{"call", "fetchUserTweets"},
       {"args", {"nasa"}},
       {"replies", {guest_token("g1"), user_reply(false), timeline_reply({tweet_entry("1")})}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const json& legacy = out["result"]["user_info"]["legacy"];
  EXPECT_EQ(legacy["screen_name"], "NASA");
  EXPECT_EQ(legacy["name"], "N A S A");
  EXPECT_EQ(legacy["profile_image_url_https"], "https://pbs.example/a.jpg");
  // The new form carries no pinned tweets here, so the client must supply an empty list.
  EXPECT_EQ(legacy["pinned_tweet_ids_str"], json::array());
}

TEST_F(XClientScriptTest, PromotedEntriesAndNonItemsAreSkipped) {
  // A cursor's entryType is not TimelineTimelineItem, and it has no tweet in it.
  const json cursor = {{"entryId", "cursor-top"},
                       {"content", {{"entryType", "TimelineTimelineCursor"}}}};
  const json out = run(
      guest_client(),
      {{"call", "fetchUserTweets"},
       {"args", {"nasa"}},
       {"replies",
        {guest_token("g1"), user_reply(),
         timeline_reply({tweet_entry("1"), tweet_entry("2", true), cursor, tweet_entry("3")})}}});
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const json& tweets = out["result"]["tweets"];
  // Of four entries, number 2 is promoted and one is a cursor, which leaves 1 and 3 in their
  // original order.
  ASSERT_EQ(tweets.size(), 2u);
  EXPECT_EQ(tweets[0]["rest_id"], "1");
  EXPECT_EQ(tweets[1]["rest_id"], "3");
}

TEST_F(XClientScriptTest, FailuresSpeakTheirTexts) {
  const json unknown = {{"status", 200}, {"body", {{"data", json::object()}}}};
  const json api_error = {{"status", 200}, {"body", {{"errors", {{{"message", "boom"}}}}}}};
  // Starts as a normal user reply with only the type name changed. The row below uses it as the
  // timeline reply, so the lookup succeeds and the second request fails with that type name as its
  // error.
  json unavailable = user_reply();
  unavailable["body"]["data"]["user"]["result"]["__typename"] = "UserUnavailable";
  struct Row {
    const char* name;
    bool logged_in;
    json replies;
    std::string error;  // empty: success with no user and no tweets
    // Counts every request: a guest needs one more than a logged-in client, for the token. An
    // unknown user stops at 2, token and lookup, with no timeline request.
    std::size_t calls;
  } rows[] = {
      {"guest, one instruction",
       false,
       {guest_token("g"), user_reply(), timeline_reply({tweet_entry("1")}, false)},
       kNoTimelineGuest,
       3},
      {"logged in, no entries",
       true,
       {user_reply(), timeline_reply(json::array())},
       kNoTweetsLoggedIn,
       2},
      {"api error", false, {guest_token("g"), api_error}, "From twitter api: \"boom\"", 2},
      {"unavailable", true, {user_reply(), unavailable}, "UserUnavailable", 2},
      {"unknown user: no timeline request", false, {guest_token("g"), unknown}, "", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto client = row.logged_in ? logged_in_client() : guest_client();
    const json out =
        run(client, {{"call", "fetchUserTweets"}, {"args", {"nasa"}}, {"replies", row.replies}});
    EXPECT_EQ(out["calls"].size(), row.calls);
    if (row.error.empty()) {
      EXPECT_FALSE(out.contains("error")) << out.dump();
      // The empty user is compared with an array because PHP encodes an empty array as [], not {}.
      EXPECT_EQ(out["result"]["user_info"], json::array());
      EXPECT_EQ(out["result"]["tweets"], json::array());
    } else {
      EXPECT_EQ(out["error"], row.error);
    }
  }
}

TEST_F(XClientScriptTest, OAuthHeaderEqualsOauthlibs) {
  const auto client = guest_client();
  // The query mixes %3A, a plus sign, %23, %20 and a bare tilde, characters that must be decoded
  // and encoded again in the one form the signature prescribes.
  const std::string url =
      "https://api.x.com/1.1/search/tweets.json?q=from%3Anasa+OR+%23mars%20%7E&count=20"
      "&tweet_mode=extended";
  // Time and nonce are passed in, so the header is the same on every run and can be compared as a
  // whole.
  const json out = run(client, {{"call", "oauthHeader"},
                                {"static", true},
                                {"args", {"GET", url, 1700000000, "n0nce-~.value"}}});
  ASSERT_TRUE(out["result"].is_string()) << out.dump();

  // Computes the expected header with oauthlib, independently of the script. The signature covers
  // the query and all oauth fields with an empty token secret. It is then placed fifth, after the
  // timestamp, because the comparison is by text and the order of the fields counts.
  const char* oracle = R"PY(
import sys
from urllib.parse import urlsplit
from oauthlib.oauth1.rfc5849 import signature, parameters
url, key, secret, realm, nonce, ts = sys.argv[1:7]
oauth = [('oauth_version', '1.0'), ('oauth_token', ''), ('oauth_nonce', nonce),
         ('oauth_timestamp', ts), ('oauth_consumer_key', key),
         ('oauth_signature_method', 'HMAC-SHA1')]
params = signature.collect_parameters(uri_query=urlsplit(url).query) + oauth
base = signature.signature_base_string('GET', signature.base_string_uri(url),
                                       signature.normalize_parameters(params))
sig = signature.sign_hmac_sha1(base, secret, '')
ordered = oauth[:4] + [('oauth_signature', sig)] + oauth[4:]
sys.stdout.write(parameters.prepare_headers(ordered, realm=realm)['Authorization'])
)PY";
  // The arguments follow the order in which the Python code unpacks them: url, key, secret, realm,
  // nonce, time. Key, secret and realm are read from the filled class, so both sides sign with the
  // same values.
  auto py = runner::run_program(
      "/usr/bin/python3",
      {"-c", oracle, url, constant(client, "CONSUMER_KEY"), constant(client, "CONSUMER_SECRET"),
       constant(client, "OAUTH_REALM"), "n0nce-~.value", "1700000000"});
  ASSERT_TRUE(py.ok());
  // A missing oauthlib shows up here, with Python's message in the failure.
  ASSERT_EQ(py->exit_code, 0u) << runner::decode(py->stderr_bytes);
  EXPECT_EQ(out["result"], runner::decode(py->stdout_bytes));
}

TEST_F(XClientScriptTest, SignedRequestsDrawAFreshNonceEachTime) {
  const json ok = {{"status", 200}, {"body", {{"statuses", json::array()}}}};
  const auto client = guest_client();
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    // Every pass starts a new php process with the same arguments, so the nonce cannot differ
    // through state kept from the first pass.
    const json out =
        run(client, {{"call", "search"}, {"args", {{{"q", "nasa"}}}}, {"replies", {ok}}});
    ASSERT_EQ(out["calls"].size(), 1u) << out.dump();
    const std::string auth = out["calls"][0]["headers"][0];
    ASSERT_EQ(auth.rfind("authorization: OAuth realm=", 0), 0u) << auth;
    EXPECT_FALSE(has_header_named(out["calls"][0], "x-guest-token"));
    const auto at = auth.find("oauth_nonce=\"");
    ASSERT_NE(at, std::string::npos);
    // The text oauth_nonce=" is 13 characters long, so the search from at + 13 finds the closing
    // quote and not the opening one.
    nonces.push_back(auth.substr(at, auth.find('"', at + 13) - at));
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

// The login check against the script itself: PHP's web server runs the
// filled script on a bridge page, so the marker header reaches the check
// the way a real bridge sends it, not as a fake sets it.
class ScriptLoginCheckTest : public testing_support::CommandTest {
 protected:
  ScriptLoginCheckTest() { commands::x_bridge::register_x_bridge_commands(table_); }

  std::filesystem::path file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(ScriptLoginCheckTest, CheckJudgesTheRealScriptsFeedAndMarker) {
  // These values go into the script and decide how it behaves. The login in the settings table
  // further down is a different pair and only lets the check go on to its request.
  const rssbridge::ClientValues logged_in{"UBSN", "TWEETS", {}, rssbridge::Login("tok", "csrf")};
  const rssbridge::ClientValues guest{"UBSN", "TWEETS", {}, {}};
  const json timeline = timeline_reply({tweet_entry("1"), tweet_entry("2")});
  // The first two rows serve the same posts, so only the marker sent by the script separates them.
  // The third has a login but an empty timeline, which the check reads as an expired cookie.
  const struct {
    const char* name;
    rssbridge::ClientValues client;
    json replies;
    bool ok;
    std::string want;
  } rows[] = {
      {"logged in with posts",
       logged_in,
       {user_reply(), timeline},
       true,
       "登录态有效，受保护账号也能拉了"},
      {"guest with posts",
       guest,
       {guest_token("g1"), user_reply(), timeline},
       false,
       "登录态没有生效（服务仍是访客模式）：请重新保存登录态，或点一次「一键部署」"},
      {"logged in without posts",
       logged_in,
       {user_reply(), timeline_reply(json::array())},
       false,
       "Cookie 无效或已过期，请重新从浏览器复制 auth_token/ct0"},
  };
  sql("INSERT INTO settings (key, value) VALUES ('x_auth_token', 'a'), ('x_ct0', 'b')");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Numbers the files so that each row gets its own client and scenario.
    ++n;
    const auto client =
        file("client" + std::to_string(n) + ".php",
             rssbridge::fill_client_template(app_companion::x_client_template(), row.client));
    const auto scenario =
        file("scenario" + std::to_string(n) + ".json", json{{"replies", row.replies}}.dump());
    // A new server for each row, because client and scenario reach the page through the
    // environment of the php process.
    testing_support::PhpServer bridge(
        testing_support::fixtures_dir() + "/xbridge/bridge_page.php",
        {{"TL_X_CLIENT", client.string()}, {"TL_X_SCENARIO", scenario.string()}});
    // Skipping leaves the test function, so the remaining rows are not run either.
    if (!bridge.ok()) GTEST_SKIP() << "php -S did not start: " << bridge.log();
    // Real programs are hidden only after the server has started, since the server itself needs
    // the real php.
    testing_support::FakePrograms fakes;
    fakes.hide_real_programs();
    fakes.install("docker");
    fakes.on("docker port rss-bridge 80", 0, "127.0.0.1:" + std::to_string(bridge.port()) + "\n");
    const auto out = call("test_x_auth");
    EXPECT_EQ(out.ok, row.ok) << out.json;
    // The command replies with JSON text, so the expected words are quoted and escaped the same
    // way first.
    EXPECT_EQ(out.json, json(row.want).dump());
  }
}

}  // namespace app_companion_x_client_script_test
