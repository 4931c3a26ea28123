/*
 * Runs the update check, package download and desktop release check against a local HTTPS server,
 * and checks the URL and manifest rules without any network. A test describes its answers as JSON
 * routes, starts the Python server with them and reads back the port. The fixture supplies a test
 * CA, a signer and an updater opened in a temporary directory, so feeds, packages and the
 * updater's key belong together. The updater keeps state between calls, which makes the order of
 * calls inside a test matter: a release that was accepted once is refused the next time.
 */
#include "core/ui_update/remote.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ui_update/package.h"
#include "core/ui_update/release_check.h"
#include "core/util/process.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"
#include "tests/support/ui_packages.h"

namespace core_ui_update_remote_test {

using ui_update::remote::Endpoints;

// tests/fixtures/ui_update/https_server.py on 127.0.0.1 with a certificate of
// the test CA; started once the routes are known, ready once it prints its port.
class PythonHttps {
 public:
  // The routes file is written by a temporary stream, which closes it at the end of the statement
  // and so before the fork. The port argument is handed to the script, but port() returns what the
  // script printed, or 0 if it did not start. Tests must check for 0 first.
  PythonHttps(const testing_support::TestCa::Issued& id, const nlohmann::json& routes,
              const std::filesystem::path& dir, int port = 0) {
    const std::string routes_file = (dir / "routes.json").string();
    std::ofstream(routes_file) << routes.dump();
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    // The child makes the pipe its stdout and then becomes the script. If python3 cannot be run it
    // must leave through _exit, since a plain exit would run the test program's exit handlers and
    // flush its copied buffers a second time.
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string script = testing_support::fixtures_dir() + "/ui_update/https_server.py";
      const std::string port_text = std::to_string(port);
      execlp("python3", "python3", script.c_str(), id.cert.c_str(), id.key.c_str(),
             routes_file.c_str(), port_text.c_str(), nullptr);
      _exit(127);
    }
    // The parent has to close its write end before reading. Otherwise a child that dies without
    // printing would never cause end of file, and fscanf would wait forever.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    if (std::fscanf(lines, "PORT %d", &port_) != 1) port_ = 0;
    std::fclose(lines);
  }
  ~PythonHttps() {
    // The guard matters because pid_ stays -1 when pipe or fork fails, and kill(-1, ...) signals
    // every process the user may signal. Waiting afterwards reaps the child, so the server is gone
    // when the destructor returns.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class UiRemoteTest : public ::testing::Test {
 protected:
  // id_ and trust_ are made from ca_, and members are initialised in the order they are declared,
  // so ca_ must stay above them. The client is built in the body, when trust_ already exists.
  // Destruction runs backwards, so the updater goes before the directory it was opened in.
  UiRemoteTest() : id_(ca_.issue("IP:127.0.0.1")), trust_(ca_.ca_file()) {
    shared_
        .with([&](std::optional<ui_update::Updater>& cell) {
          cell = ui_update::open(tmp_ / "ui-updates", "0.2.4", signer_.key_text());
        })
        .value();
    auto client = http::client::Builder().total_timeout_ms(10'000).build();
    client_.emplace(std::move(*client));
  }

  // Size and digest are taken from the string passed in, which need not be the package the server
  // sends; the download test uses that to make a wrong release. ordered_json keeps the members as
  // added, where plain json would sort them by name.
  std::string release_json(const std::string& url, const std::string& package,
                           std::uint64_t revision, const std::string& notes = "") const {
    nlohmann::ordered_json r;
    r["version"] = "0.3.0";
    r["revision"] = revision;
    r["minShell"] = "0.2.0";
    r["maxShell"] = "1.0.0";
    r["apiVersion"] = 1;
    r["notes"] = notes;
    r["url"] = url;
    r["size"] = package.size();
    r["sha256"] = ui_update::package::sha256_hex(package);
    return r.dump();
  }
  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // another process may read it.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(tmp_ / name, std::ios::binary) << bytes;
    return tmp_ / name;
  }

  testing_support::TempDir tmp_;
  testing_support::TestCa ca_;
  testing_support::TestCa::Issued id_;
  testing_support::TrustGuard trust_;
  testing_support::TestSigner signer_;
  ui_update::SharedUpdater shared_;
  std::optional<http::client::Client> client_;
};

TEST_F(UiRemoteTest, CheckAnswersByFeedAndStatus) {
  const std::string pkg = signer_.package(7);
  const std::string feed =
      signer_.feed(release_json("https://127.0.0.1/download/ui/ui-7.tlupdate", pkg, 7));
  // The body of /big is 65,537 spaces, one byte over 64 KiB, and /not-feed is valid JSON that
  // lacks the signature. /missing is left out on purpose: a feed that is not there has to give the
  // status "unpublished", not an error.
  nlohmann::json routes;
  routes["/ok"] = {{"status", 200}, {"body", feed}};
  routes["/broken"] = {{"status", 500}, {"body", "{}"}};
  routes["/big"] = {{"status", 200}, {"body", std::string(65'537, ' ')}};
  routes["/not-feed"] = {{"status", 200}, {"body", R"({"payload":"A"})"}};
  PythonHttps server(id_, routes, tmp_.path());
  ASSERT_NE(server.port(), 0);
  auto check = [&](const std::string& path) {
    return ui_update::remote::check_ui_update(
        shared_, Endpoints{server.url(path), "127.0.0.1", signer_.key_text()}, &*client_);
  };
  auto available = check("/ok");
  ASSERT_TRUE(available.ok()) << available.error().text();
  EXPECT_EQ(available->status, "available");
  EXPECT_EQ(available->release->revision, 7u);
  EXPECT_EQ(json::to_json(*available->feed), feed);
  EXPECT_EQ(check("/missing")->status, "unpublished");
  // Fields without a value are written as null and not left out, so the reader of this JSON finds
  // the same three members for each status.
  EXPECT_EQ(json::to_json(*check("/missing")),
            R"({"status":"unpublished","release":null,"feed":null})");
  EXPECT_EQ(check("/broken").error().text(),
            "HTTP status server error (500 Internal Server Error)");
  EXPECT_EQ(check("/big").error().text(), "Update response is too large");
  EXPECT_EQ(check("/not-feed").error().text(), "Invalid UI update manifest");

  // Only the switch changes here; /ok and the feed are the ones that worked above. The check then
  // answers with the status "disabled" as a normal result, whereas the download reports an error.
  shared_.with([](std::optional<ui_update::Updater>& cell) { cell->lifecycle.enabled = false; })
      .value();
  EXPECT_EQ(check("/ok")->status, "disabled");
  auto off = ui_update::remote::download_ui_update(
      shared_, Endpoints{"", "127.0.0.1", signer_.key_text()},
      *json::read_text<ui_update::feed::SignedFeed>(feed), &*client_);
  EXPECT_EQ(off.error().text(), "UI updates are disabled");
}

// The package URL allows no port, so the server takes 443 in a network
// namespace of this test process's own.
TEST_F(UiRemoteTest, DownloadOnPort443InstallsOrRefusesTamperedReleases) {
  // Creating a network namespace needs privileges, so the test is skipped where they are missing.
  // Nothing switches back afterwards: tests that run later in this process stay in the new
  // namespace and can reach only its loopback.
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
  auto up = util::process::run({"ip", "link", "set", "lo", "up"}, std::chrono::seconds(10));
  ASSERT_TRUE(up.ok() && up->exit_code == 0);
  const std::string pkg = signer_.package(7, "0.3.0", "n");
  const std::string url = "https://127.0.0.1/download/ui/ui-7.tlupdate";
  nlohmann::json routes;
  routes["/download/ui/ui-7.tlupdate"] = {{"status", 200}, {"body_file", write("p", pkg).string()}};
  // The server is forked from this thread and so inherits the new namespace, where port 443 is
  // free even if the host uses it.
  PythonHttps server(id_, routes, tmp_.path(), 443);
  ASSERT_EQ(server.port(), 443);
  const Endpoints endpoints{"", "127.0.0.1", signer_.key_text()};
  auto download = [&](const std::string& release) {
    return ui_update::remote::download_ui_update(
        shared_, endpoints, *json::read_text<ui_update::feed::SignedFeed>(signer_.feed(release)),
        &*client_);
  };
  // The offset 7 is the length of "size": with its quotes and colon, so only the digits are
  // replaced. The digest stays that of the served package, which leaves the size, one byte too
  // high, as the only mismatch.
  std::string wrong_size = release_json(url, pkg, 7, "n");
  wrong_size.replace(wrong_size.find("\"size\":") + 7, std::to_string(pkg.size()).size(),
                     std::to_string(pkg.size() + 1));
  EXPECT_EQ(download(wrong_size).error().text(),
            "下载文件校验失败 / Download size or SHA-256 does not match");
  // The reverse case: the digest is that of the package plus one byte, and the size is then set
  // back to the true one. The signer signs this text after the edit, so the feed itself is valid.
  std::string wrong_digest = release_json(url, pkg + "x", 7, "n");
  wrong_digest.replace(wrong_digest.find("\"size\":") + 7, std::to_string(pkg.size() + 1).size(),
                       std::to_string(pkg.size()));
  EXPECT_EQ(download(wrong_digest).error().text(),
            "下载文件校验失败 / Download size or SHA-256 does not match");
  // Size and digest fit here, so the download itself is accepted. The package was built with the
  // notes "n", and the release must agree with the manifest inside it, even in the notes.
  EXPECT_EQ(download(release_json(url, pkg, 7, "other notes")).error().text(),
            "资源包与发布清单不一致 / Package does not match release manifest");

  // Uses the same revision 7 as the three refusals above. That it installs shows that a refused
  // download does not mark the revision as accepted; the same call once more is then turned down.
  auto installed = download(release_json(url, pkg, 7, "n"));
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(installed->pending_version, "0.3.0");
  EXPECT_TRUE(installed->restart_required);
  EXPECT_EQ(download(release_json(url, pkg, 7, "n")).error().text(),
            "This update has already been accepted");
}

TEST(UiPackageUrlTest, OnlyTheDownloadServiceIsAccepted) {
  constexpr const char* kForeign =
      "更新下载地址不属于官方资源服务 / Update URL is not on the official download service";
  struct Case {
    const char* url;
    const char* text;  // nullptr: accepted
  };
  // The host is compared without regard to case and an explicit :443 equals no port, but a query,
  // even an empty fragment, a percent escape or a further directory is refused. The foreign host
  // with /downloads/ reports the path and the one with /download/ reports the host, so the path
  // prefix is checked first.
  const Case cases[] = {
      {"https://dl.example/download/ui/ui-7.tlupdate", nullptr},
      {"https://DL.example:443/download/ui/.tlupdate", nullptr},
      {"https://dl.example/download/ui/ui-7.tlupdate?x", kForeign},
      {"https://dl.example/download/ui/ui-7.tlupdate#", kForeign},
      {"https://dl.example:8443/download/ui/ui-7.tlupdate", kForeign},
      {"https://other.example/download/ui/ui-7.tlupdate", kForeign},
      {"https://dl.example/download/ui/ui-7.zip", kForeign},
      {"https://dl.example/download/ui/a%20b.tlupdate", kForeign},
      {"https://dl.example/download/ui/a/b.tlupdate", kForeign},
      {"https://other.example/downloads/ui/ui-7.tlupdate", "Invalid update path"},
      {"not a url", "Invalid update URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = ui_update::remote::validate_package_url(c.url, "dl.example");
    if (c.text == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().text(), c.text);
    }
  }
}

using ui_update::release_check::Sites;

// The service argument is the base that the API path is added to, so a test can put a prefix such
// as /busy in front and pick its route. The manifest test keeps the default, since it evaluates a
// ready manifest and asks no server.
Sites sites(const std::string& service = "https://127.0.0.1:1") {
  return {service, "https://dl.example/download/", "news.example", "github.com", "owner", "repo"};
}

TEST_F(UiRemoteTest, ReleaseCheckReadsStatusesBodiesAndTimeOuts) {
  // The manifest names another host for the Windows file and an upper-case digest. The expected
  // result has the link rebuilt from the download base and the file name, while digest and version
  // text come through as they were.
  const std::string manifest =
      R"({"version":"v0.3.0","publishedAt":"2026-01-01","announcementUrl":"https://news.example/a",)"
      R"("downloads":[{"platform":"windows","file":"T-0.3.0.exe","size":5,"sha256":")" +
      std::string(64, 'A') + R"(","url":"https://evil.example/x.exe"}]})";
  nlohmann::json routes;
  routes["/ok/api/version?platform=windows"] = {{"status", 200}, {"body", manifest}};
  // The server's own message is shown when it is a member named message. The /err body has no such
  // member, so the text is made from the status line.
  routes["/busy/api/version?platform=windows"] = {{"status", 503},
                                                  {"body", R"({"message":"维护中"})"}};
  routes["/err/api/version?platform=windows"] = {{"status", 503}, {"body", R"({"error":5})"}};
  routes["/big/api/version?platform=windows"] = {{"status", 200},
                                                 {"body", std::string(70'000, ' ')}};
  routes["/hang/api/version?platform=windows"] = {{"hang", true}};
  PythonHttps server(id_, routes, tmp_.path());
  ASSERT_NE(server.port(), 0);
  auto check = [&](const std::string& path, const http::client::Client& client) {
    return ui_update::release_check::check_for_updates(sites(server.url(path)), "0.2.4", &client);
  };
  auto ok = check("/ok", *client_);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(json::to_json(*ok),
            R"({"status":"available","currentVersion":"0.2.4","release":{"version":"v0.3.0",)"
            R"("publishedAt":"2026-01-01","announcementUrl":"https://news.example/a","downloads":)"
            R"([{"platform":"windows","file":"T-0.3.0.exe","size":5,"sha256":")" +
                std::string(64, 'A') + R"(","url":"https://dl.example/download/T-0.3.0.exe"}]}})");
  EXPECT_EQ(check("/busy", *client_).error().text(), "维护中");
  EXPECT_EQ(check("/err", *client_).error().text(), "更新服务返回 HTTP 503 Service Unavailable");
  EXPECT_EQ(check("/big", *client_).error().text(), "更新服务返回了无效的版本清单");
  // This client gives up after 300 ms, where the fixture's would wait 10 seconds on the hanging
  // route. Only the start of the text is compared, because the client's own description follows
  // it.
  auto quick = http::client::Builder().total_timeout_ms(300).build();
  auto timed_out = check("/hang", *quick);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text().rfind("连接超时，请检查网络或应用代理设置: ", 0), 0u)
      << timed_out.error().text();
  // The description after the prefix must not reveal the server address to the user.
  EXPECT_EQ(timed_out.error().text().find("127.0.0.1"), std::string::npos);
}

TEST(UiReleaseManifestTest, ChecksLinksFilesAndOrder) {
  using ui_update::release_check::ReleaseDownload;
  using ui_update::release_check::ReleaseManifest;
  const std::string hex(64, 'a');
  // The second field is the publication date, left blank because these cases do not compare it.
  auto manifest = [&](std::string version, std::string link, std::vector<ReleaseDownload> d) {
    return ReleaseManifest{std::move(version), "", std::move(link), std::move(d)};
  };
  const ReleaseDownload win{"windows", "T.exe", 1, hex, ""};
  const std::string tag = "https://github.com/owner/repo/releases/tag/v1";
  struct Case {
    const char* name;
    ReleaseManifest m;
    const char* running;
    // One column serves both outcomes, as the loop compares the status on success and the error
    // text on failure.
    const char* answer;  // status, or the failure text
  };
  // Leading lower-case v's are stripped, a capital V is not. A pre-release ranks below its
  // release: 1.4.0-beta.1 against a running 1.4.0 is "ahead". Unlike in SemVer precedence, build
  // metadata counts, so 1.4.0+build.2 is newer than 1.4.0. An announcement on the news host may
  // have a port, path and query, but a GitHub tag link may carry neither a query nor a trailing
  // slash.
  const Case cases[] = {
      {"vv prefix current", manifest("vv0.2.4", tag, {win}), "0.2.4", "current"},
      {"upper V", manifest("V0.2.4", tag, {win}), "0.2.4", "更新清单中的版本号无效"},
      {"pre-release published", manifest("1.4.0-beta.1", tag, {win}), "1.4.0", "ahead"},
      {"pre-release running", manifest("1.4.0", tag, {win}), "1.4.0-beta.1", "available"},
      {"build decides", manifest("1.4.0+build.2", tag, {win}), "1.4.0", "available"},
      {"linux only", manifest("1.0.0", tag, {{"linux", "t.deb", 1, hex, ""}}), "0.2.4",
       "unpublished"},
      {"tag with slash", manifest("1.0.0", tag + "/", {win}), "0.2.4",
       "更新清单中的公告链接不是官网地址"},
      {"tag with query", manifest("1.0.0", tag + "?a", {win}), "0.2.4",
       "更新清单中的公告链接不是官网地址"},
      {"site any path", manifest("1.0.0", "https://news.example:8443/x?y", {win}), "0.2.4",
       "available"},
      {"not a url", manifest("1.0.0", "::", {win}), "0.2.4", "更新清单中的公告链接无效"},
      {"no downloads", manifest("1.0.0", tag, {}), "0.2.4", "更新清单缺少发布文件"},
      {"space in file", manifest("1.0.0", tag, {{"windows", "T 1.exe", 1, hex, ""}}), "0.2.4",
       "更新清单中的发布文件信息无效"},
      {"size 0", manifest("1.0.0", tag, {{"windows", "T.exe", 0, hex, ""}}), "0.2.4",
       "更新清单中的发布文件信息无效"},
      {"bad android digest", manifest("1.0.0", tag, {win, {"android", "t.apk", 1, "x", ""}}),
       "0.2.4", "更新清单中的发布文件信息无效"},
      {"linux asset ok",
       manifest("1.0.0", tag,
                {win,
                 {"linux", "t.deb", 1, hex,
                  "https://github.com/owner/repo/releases/download/v1/t.deb"}}),
       "0.2.4", "available"},
      {"linux other file",
       manifest("1.0.0", tag,
                {{"linux", "t.deb", 1, hex,
                  "https://github.com/owner/repo/releases/download/v1/u.deb"}}),
       "0.2.4", "Linux 安装包链接与文件名不一致"},
      {"linux other host",
       manifest("1.0.0", tag,
                {{"linux", "t.deb", 1, hex,
                  "https://evil.example/owner/repo/releases/download/v1/t.deb"}}),
       "0.2.4", "Linux 安装包链接不是项目的 GitHub Release 地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is asked for as windows, yet the bad android digest and the two wrong Linux links
    // fail as well. Entries of other platforms are therefore checked before the one for this
    // platform is chosen; with a sound Linux entry alone the answer is "unpublished".
    auto checked =
        ui_update::release_check::evaluate_release_manifest(sites(), c.running, c.m, "windows");
    EXPECT_EQ(checked.ok() ? checked->status : checked.error().text(), c.answer);
  }
}

}  // namespace core_ui_update_remote_test
