/*
 * Tests the parts of the shell that need no window: replies and scheme responders, the content
 * security policy, link routing, tray icon and file access, command-line and host choice, and the
 * embedded interface. Most tests call one function over a table of cases, with SCOPED_TRACE naming
 * the row that failed. The reply and responder tests pass in a callback that records what is
 * delivered, and use inner scopes to destroy the last handle at a chosen point, since dropping it
 * unanswered is itself an answer. The timing test switches a process-wide setting and has to
 * restore it.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "shell/detail.h"
#include "tests/support/temp_dir.h"

namespace shell_shell_test {

namespace {

// Three replies must make exactly three deliveries, whatever is called on them and however many
// copies exist.
TEST(ReplyTest, FirstAnswerWinsAndADroppedReplyRejects) {
  std::vector<std::pair<bool, std::string>> got;
  auto deliver = [&](bool ok, std::string json, const shell::detail::Stages&) {
    got.emplace_back(ok, json);
  };
  {
    shell::Reply reply = shell::detail::make_reply("a", deliver);
    // Copies share one answer: the error given through copy settles the call, so ok() on reply
    // returns false and delivers nothing. The error text arrives as a JSON string with its quotes
    // escaped.
    shell::Reply copy = reply;
    EXPECT_TRUE(copy.err_text("no \"way\""));
    EXPECT_FALSE(reply.ok("1"));
  }
  { shell::Reply dropped = shell::detail::make_reply("set_read", deliver); }
  {
    shell::Reply bad_json = shell::detail::make_reply("b", deliver), c = bad_json;
    // Text that is not JSON still resolves the call, but with null in place of the text.
    c.ok("{oops");
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(false, std::string(R"("no \"way\"")")));
  EXPECT_EQ(got[1], std::make_pair(false, std::string(R"("Command set_read dropped its reply")")));
  EXPECT_EQ(got[2], std::make_pair(true, std::string("null")));
}

// A reply goes to the page as it was written when it is JSON, and as null
// when it is not (the page could not read it).
TEST(ReplyTest, RepliesPassUnchangedOnlyWhenTheyAreJson) {
  // The text is checked, not written anew: the trailing newline stays, and so do all 30 digits of
  // a number that a double would round. Two values in a row, a trailing comma, bytes that are not
  // UTF-8 and a cut string all become null.
  const struct {
    std::string text;
    std::string delivered;
  } cases[] = {
      {"{\"a\": [1, 2.5, \"\u00e9\"]}\n", "{\"a\": [1, 2.5, \"\u00e9\"]}\n"},
      {"\"文章\"", "\"文章\""},
      {"null", "null"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"", "null"},
      {"{\"a\":1} {\"b\":2}", "null"},
      {"[1,]", "null"},
      {"\"\xff\xfe\"", "null"},
      {"{\"cut\": \"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell::detail::checked_json(c.text), c.delivered);
  }
  // Past the size that keeps a parser per thread.
  std::string big = "[\"" + std::string(3u << 20, 'x') + "\"]";
  EXPECT_EQ(shell::detail::checked_json(big), big);
  // The closing bracket becomes a comma, so only the last byte of more than 3 MiB is wrong. The
  // check has to read to the end to notice.
  big.back() = ',';
  EXPECT_EQ(shell::detail::checked_json(big), "null");
}

// The round-trip figures: a timed call hands its stages, in the order it
// reached them, to the host with its reply and keeps them until taken; an
// untimed one costs nothing and keeps nothing.
TEST(ReplyTest, TimedCallsReportTheirStagesInOrder) {
  shell::detail::Stages got;
  auto deliver = [&](bool, std::string, const shell::detail::Stages& stages) { got = stages; };
  // Empties whatever earlier tests left, so that exactly one call is found below.
  shell::detail::take_kept_stages();
  shell::detail::test_only_set_bench_timing(true);
  {
    shell::Reply reply = shell::detail::make_reply("timed", deliver);
    const auto began = std::chrono::steady_clock::now();
    reply.mark("queue");
    // Far enough ahead that no pause of a loaded machine reaches it.
    reply.mark("statement", began + std::chrono::seconds(60));
    reply.ok("1");
    // The stages were handed over with the reply, so this mark is not among the three delivered.
    reply.mark("late");
  }
  // The switch outlives the test, so it goes off before the untimed call below and before other
  // tests.
  shell::detail::test_only_set_bench_timing(false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "queue");
  EXPECT_EQ(got[1].first, "statement");
  // Stages are in milliseconds. This one runs from the "queue" mark to 60 seconds after began, so
  // it stays above 59,000 unless a whole second passed between the two.
  EXPECT_GE(got[1].second, 59'000.0);
  EXPECT_EQ(got[2].first, "reply");
  // The reply came at the real time, almost a minute before the "statement" mark that was set
  // ahead, hence a negative figure.
  EXPECT_LT(got[2].second, 0.0) << "each stage runs from the mark before it";
  EXPECT_EQ(shell::detail::server_timing({{"queue", 0.0125}, {"reply", 2.0}}),
            "queue;dur=0.013, reply;dur=2.000");

  // One object for each timed call, with the command and each stage under its name. Taking the
  // stages also clears them, as the second take shows.
  auto kept = nlohmann::json::parse(shell::detail::take_kept_stages());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["command"], "timed");
  EXPECT_DOUBLE_EQ(kept[0]["statement"].get<double>(), got[1].second);
  EXPECT_EQ(shell::detail::take_kept_stages(), "[]");

  shell::detail::make_reply("untimed", deliver).ok("1");
  // got still held three stages from the timed call, so finding it empty shows that the untimed
  // reply was delivered with none.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(shell::detail::take_kept_stages(), "[]");
}

// The same contract as for replies: the second respond() returns false and its 200 is never
// delivered, while a responder destroyed unanswered delivers a 500.
TEST(ResponderTest, AnswersOnceAndA500WhenDropped) {
  std::vector<int> statuses;
  {
    shell::Responder r = shell::detail::make_responder(
        [&](shell::SchemeResponse res) { statuses.push_back(res.status); });
    EXPECT_TRUE(r.respond({204, {}, ""}));
    EXPECT_FALSE(r.respond({200, {}, ""}));
  }
  {
    auto r = shell::detail::make_responder(
        [&](shell::SchemeResponse res) { statuses.push_back(res.status); });
  }
  EXPECT_EQ(statuses, (std::vector<int>{204, 500}));
}

TEST(AdaptCspTest, MapsSourcesDropsRepeatsAndNeverLeavesADirectiveEmpty) {
  // An empty list removes a source; any other list takes its place.
  auto map = [](std::string_view s) -> std::vector<std::string> {
    if (s == "ipc:" || s == "http://ipc.localhost") return {};
    if (s == "http://ebook.localhost") return {"ebook:"};
    return {std::string(s)};
  };
  EXPECT_EQ(
      shell::detail::adapt_csp("default-src 'self'; connect-src 'self' ipc: http://ipc.localhost "
                               "http://ebook.localhost ebook:;  frame-src ipc:",
                               map),
      "default-src 'self'; connect-src 'self' ebook:; frame-src 'none'");
}

// The scheme is matched without regard to case and must stand at the very start, so a leading dash
// is refused. Web links also need the two slashes: "https:example.com" does not pass.
TEST(OpenerTest, AcceptsOnlyWebMailAndPhoneLinks) {
  const std::pair<const char*, bool> kCases[] = {
      {"https://example.com/a", true},
      {"HTTP://example.com", true},
      {"mailto:a@b.c", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:example.com", false},
      {"-https://x", false},
      {"", false},
      {"smb://host/x", false},
  };
  for (const auto& [url, ok] : kCases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(shell::detail::is_openable_url(url), ok);
  }
}

// A link for a new window goes to the opener or is dropped, never to the page's own view. A link
// in the same window stays in the view unless Ctrl or Shift is held with the primary button; Meta
// cancels that.
TEST(NavigationRouteTest, OnlyAPrimaryClickWithoutAltOrMetaReachesTheOpener) {
  using shell::detail::NavigationRoute;
  // Separate bits, so a row can combine them: kCtrl | kAlt is 5, and masking it with kAlt gives 4,
  // which converts to true.
  enum Mod { kNone = 0, kCtrl = 1, kShift = 2, kAlt = 4, kMeta = 8 };
  const struct {
    const char* name;
    bool new_window;
    int button;
    int mods;
    const char* url;
    NavigationRoute route;
  } cases[] = {
      {"blank primary", true, 1, kNone, "https://x.example/", NavigationRoute::Opener},
      {"blank primary ctrl", true, 1, kCtrl, "https://x.example/", NavigationRoute::Opener},
      {"blank middle", true, 2, kNone, "https://x.example/", NavigationRoute::Dropped},
      {"blank secondary", true, 3, kNone, "https://x.example/", NavigationRoute::Dropped},
      {"blank alt", true, 1, kAlt, "https://x.example/", NavigationRoute::Dropped},
      {"blank meta", true, 1, kMeta, "https://x.example/", NavigationRoute::Dropped},
      {"blank ctrl alt", true, 1, kCtrl | kAlt, "https://x.example/", NavigationRoute::Dropped},
      {"blank file", true, 1, kNone, "file:///etc/passwd", NavigationRoute::Dropped},
      {"blank mailto", true, 1, kNone, "mailto:a@b.c", NavigationRoute::Opener},
      {"link plain", false, 1, kNone, "https://x.example/", NavigationRoute::WebView},
      {"link ctrl", false, 1, kCtrl, "https://x.example/", NavigationRoute::Opener},
      {"link shift", false, 1, kShift, "tel:+1", NavigationRoute::Opener},
      {"link ctrl meta", false, 1, kCtrl | kMeta, "https://x.example/", NavigationRoute::WebView},
      {"link middle ctrl", false, 2, kCtrl, "https://x.example/", NavigationRoute::WebView},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::detail::Navigation nav;
    nav.new_window = c.new_window;
    nav.link_click = true;
    nav.button = c.button;
    nav.ctrl = c.mods & kCtrl;
    nav.shift = c.mods & kShift;
    nav.alt = c.mods & kAlt;
    nav.meta = c.mods & kMeta;
    // Set for every row; the scripted cases after the loop leave it at its default.
    nav.user_gesture = true;
    nav.url = c.url;
    EXPECT_EQ(shell::detail::route_navigation(nav), c.route);
  }
  // A script's window.open or synthetic click never reaches the desktop.
  shell::detail::Navigation scripted;
  scripted.new_window = true;
  scripted.button = 0;
  scripted.url = "https://x.example/";
  EXPECT_EQ(shell::detail::route_navigation(scripted), NavigationRoute::Dropped);
  // This now matches the "blank primary" row in everything but user_gesture, and that alone turns
  // Opener into Dropped.
  scripted.link_click = true;
  scripted.button = 1;
  EXPECT_EQ(shell::detail::route_navigation(scripted), NavigationRoute::Dropped);
}

TEST(TrayIconTest, WritesIntoAPrivateDirectoryOrLeavesNothing) {
  testing_support::TempDir runtime;
  auto dir = shell::detail::write_tray_icon(runtime.path(), "tray-main-tray", "\x89PNG bytes");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(dir->parent_path(), runtime.path());
  // Only the owner may read, write or enter the directory (0700). The mask leaves out special bits
  // such as set-group-ID, which a parent directory can pass on.
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::ifstream in(*dir / "tray-main-tray.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x89PNG bytes");

  // A runtime directory that is not one, and an icon name the directory
  // cannot hold: each fails and leaves no directory behind.
  std::ofstream(runtime.path() / "plain-file") << "x";
  EXPECT_FALSE(shell::detail::write_tray_icon(runtime.path() / "plain-file", "i", "png").ok());
  // Here the parent directory is usable and the slashes in the name make the write fail, so a
  // directory made before that point must be removed again.
  EXPECT_FALSE(shell::detail::write_tray_icon(runtime.path(), "no/such/dir/i", "png").ok());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runtime.path()))
    ++entries;
  EXPECT_EQ(entries, 2u);  // the first icon's directory and the plain file
}

TEST(ChosenFileTest, ReadsWholeUpToTheLimitAndNamesThePathOnFailure) {
  testing_support::TempDir dir;
  // Holds a byte that is not valid UTF-8 and is 71,697 bytes long, so the file has to come back as
  // raw bytes and in full.
  const std::string bytes = "<opml>\xe7\xa7\x91\xff</opml>" + std::string(70 * 1024, 'x');
  std::ofstream(dir.path() / "list.opml", std::ios::binary) << bytes;

  // The limit is inclusive: a file of exactly that size is read, while one byte less in the table
  // below refuses it.
  auto whole = shell::detail::read_chosen_file(dir.path() / "list.opml", bytes.size());
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(*whole, bytes);

  const struct {
    std::filesystem::path path;
    std::uintmax_t limit;
    std::string reason;
  } refused[] = {
      {dir.path() / "list.opml", bytes.size() - 1, "文件过大"},
      {dir.path() / "missing.opml", 1024, "No such file or directory"},
      {dir.path(), 1024, "Is a directory"},
  };
  for (const auto& c : refused) {
    auto read = shell::detail::read_chosen_file(c.path, c.limit);
    ASSERT_FALSE(read.ok()) << c.path;
    // rfind from position 0 matches only at the start, so the message must open with the path; the
    // reason may stand anywhere after it.
    EXPECT_EQ(read.error().text().rfind("读取失败 " + c.path.string() + ": ", 0), 0u)
        << read.error().text();
    EXPECT_NE(read.error().text().find(c.reason), std::string::npos) << read.error().text();
  }
}

// What the program refuses is checked on the command line itself in the set-up tests; these are
// the forms it must let through, GTK's own among them.
TEST(RefusedArgumentTest, TakesTheHostsOptionsInBothFormsAndGtksOwn) {
  // nullopt means that every argument was accepted. Values may follow an option as the next
  // argument or after an equals sign, and 65535 is the highest port taken.
  const std::vector<std::vector<std::string>> taken = {
      {},
      {"--host", "web", "--port", "0"},
      {"--host=gtk", "--port=65535"},
      {"--display", ":1", "--g-fatal-warnings", "--gtk-module=foo"},
  };
  for (const auto& args : taken) EXPECT_EQ(shell::refused_argument(args), std::nullopt);
  // What comes back names the culprit: the option alone for a bad or absent value, but the whole
  // argument when a flag that takes no value is given one.
  EXPECT_EQ(shell::refused_argument({"--host", "web", "--port", "65536"}), "--port");
  EXPECT_EQ(shell::refused_argument({"--display"}), "--display");
  EXPECT_EQ(shell::refused_argument({"--g-fatal-warnings=1"}), "--g-fatal-warnings=1");
}

TEST(PickHostTest, ChoosesByDisplayAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    shell::HostChoice::Kind kind;
    int port;
  };
  // A display variable selects GTK only when it is not empty, and --host web wins over it. A port
  // out of range, such as 70000, leaves port at 0.
  const Case kCases[] = {
      {{}, {{"DISPLAY", ":3"}}, shell::HostChoice::Kind::Gtk, 0},
      {{}, {{"WAYLAND_DISPLAY", "wayland-0"}}, shell::HostChoice::Kind::Gtk, 0},
      {{}, {{"DISPLAY", ""}}, shell::HostChoice::Kind::Web, 0},
      {{}, {}, shell::HostChoice::Kind::Web, 0},
      {{"--host", "web", "--port", "8123"},
       {{"DISPLAY", ":3"}},
       shell::HostChoice::Kind::Web,
       8123},
      {{"--port", "70000"}, {}, shell::HostChoice::Kind::Web, 0},
      {{"--host=web", "--port=8124"}, {{"DISPLAY", ":3"}}, shell::HostChoice::Kind::Web, 8124},
  };
  for (const auto& c : kCases) {
    // Stands in for getenv: null for a variable that is not set, which differs from one set to "".
    // The pointers lead into the case's own map and stay valid through the call.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // The choice is also announced on stderr. Each capture must be collected before the next
    // begins, so both happen inside the loop.
    testing::internal::CaptureStderr();
    shell::HostChoice choice = shell::pick_host(c.args, env);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.port, c.port);
    EXPECT_NE(said.find(c.kind == shell::HostChoice::Kind::Gtk ? "GTK" : "web"), std::string::npos);
  }
}

TEST(EmbeddedAssetsTest, ServeTheBuiltInterfaceCompressed) {
  auto assets = shell::embedded_assets();
  auto index = assets->get("index.html");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->gzip);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  // The asset is stored compressed, so its text can be searched only after asset_bytes() has
  // unpacked it.
  auto html = shell::asset_bytes(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<title>Tessaloom</title>"), std::string::npos);
  // The hosts send the page's policy with no script hashes in it: that holds only while the
  // built page loads every script from a file of its own.
  EXPECT_FALSE(
      std::regex_search(*html, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase)))
      << *html;
  EXPECT_FALSE(assets->get("/index.html"));
  shell::Asset corrupt = *index;
  // Half of a gzip stream cannot be unpacked whole; the answer must then be empty, not the part
  // that could be read. The cut is made on a copy, which leaves index as it was.
  corrupt.bytes.resize(corrupt.bytes.size() / 2);
  EXPECT_FALSE(shell::asset_bytes(corrupt));
}

}  // namespace

}  // namespace shell_shell_test
