#include "shell/web/web_host.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/detail.h"
#include "tests/support/listen_backlog.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"

namespace shell_web_host_test {

namespace {

// The web host and the tests' local servers bind this way. The library's own backlog of 5 let
// the kernel drop the SYNs of a burst (a refresh pass's eight connects, a page's parallel
// requests) whenever the accept thread fell behind, and each one then waited a whole second
// for its retransmission. With nobody accepting, every connect of a burst must still complete.
TEST(ListenBacklogTest, ABurstOfConnectsCompletesWhileNoneIsAccepted) {
  httplib::Server server;
  const int port = testing_support::bind_with_backlog(server, "127.0.0.1", 0);
  ASSERT_GT(port, 0);
  constexpr int kBurst = 32;
  std::vector<pollfd> pending;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    pending.push_back({fd, POLLOUT, 0});
  }
  // Well short of the retransmission: a dropped SYN cannot complete in time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::vector<int> done;
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(pending.data(), pending.size(), static_cast<int>(left.count()) + 1) <= 0) break;
    std::erase_if(pending, [&](const pollfd& p) {
      if (p.revents == 0) return false;
      done.push_back(p.fd);
      return true;
    });
  }
  EXPECT_EQ(done.size(), static_cast<std::size_t>(kBurst)) << pending.size() << " still connecting";
  for (const pollfd& p : pending) ::close(p.fd);
  for (int fd : done) ::close(fd);
}

using nlohmann::json;

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self' https: data: ebook: viruvi:; "
    "connect-src 'self' ipc: http://ipc.localhost http://ebook.localhost ebook:";

// Options for a host that prints nothing, on `port` (0: a free one).
shell::web::Options quiet_options(int port = 0, std::filesystem::path port_file = {}) {
  shell::web::Options options;
  options.port = port;
  options.print_url = false;
  options.port_file = std::move(port_file);
  return options;
}

class MemoryAssets final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> get(std::string_view path) override {
    if (path == "index.html") return shell::Asset{"<p>hello</p>", "text/html", false};
    return std::nullopt;
  }
};

class WebHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppSpec app_spec =
        shell::Builder()
            .product("Tessaloom", "0.2.4", "test")
            .csp(kPolicy)
            .assets(std::make_shared<MemoryAssets>())
            .scheme("viruvi",
                    [this](shell::App&, shell::SchemeRequest req, shell::Responder responder) {
                      last_scheme_url_ = req.url;
                      // Answer from another thread, as real handlers do.
                      std::thread([responder] {
                        responder.respond({200,
                                           {{"Content-Type", "text/html"},
                                            {"Content-Security-Policy", "script-src *"},
                                            {"Access-Control-Allow-Origin", "*"},
                                            {"Cache-Control", "public, max-age=86400"}},
                                           "<script>alert(1)</script>"});
                      }).detach();
                    })
            .scheme("ebook", [](shell::App&, shell::SchemeRequest, shell::Responder) {})
            // A media fetch from a host that never answers.
            .scheme("media",
                    [this](shell::App&, shell::SchemeRequest, shell::Responder responder) {
                      std::lock_guard lk(held_mu_);
                      held_media_.push_back(std::move(responder));
                      held_cv_.notify_all();
                    })
            .setup([](shell::App& app) -> std::optional<std::string> {
              shell::WindowConfig config;
              if (auto r = app.create_window(config); !r.ok()) return r.error().text();
              return std::nullopt;
            })
            .on_window_event([this](shell::App&, shell::Window&, shell::WindowEvent& e) {
              if (e.kind == shell::WindowEventKind::CloseRequested && keep_open_) e.prevent_close();
            })
            .invoke_handler(
                [this](shell::App& app, shell::Call& call) { return handle(app, call); })
            .commands([](std::string_view name) -> std::optional<shell::CommandTraits> {
              // The four official-account calls wait on one service, as the program's do.
              if (name.starts_with("wemp_")) return shell::CommandTraits{"wemp service"};
              for (std::string_view known :
                   {"upload", "echo", "twice", "drop", "held", "boom", "stream", "get_proxy",
                    "list_feeds", "count_scope_unread", "get_setting"})
                if (name == known) return shell::CommandTraits{};
              return std::nullopt;
            })
            .build();
    host_ = std::make_unique<shell::web::WebHost>(std::move(app_spec), options_);
    ASSERT_TRUE(host_->start().ok());
    loop_ = std::thread([this] { exit_code_ = host_->run(); });
  }

  void TearDown() override {
    if (!loop_.joinable()) return;
    host_->exit(0);
    loop_.join();
  }

  bool handle(shell::App& app, shell::Call& call) {
    if (call.name == "upload") {
      const std::filesystem::path file = call.payload.file;
      uploaded_ = file;
      std::error_code ec;
      const auto mode = std::filesystem::status(file, ec).permissions();
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      call.reply.ok(json{{"size", bytes.size()},
                         {"same", bytes == upload_body_},
                         {"held", call.payload.data.size()},
                         {"private", mode == (std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write)},
                         {"args", call.payload.args}}
                        .dump());
      return true;
    }
    if (call.name == "echo") {
      if (call.payload.kind == shell::Payload::Kind::Bytes) {
        call.reply.ok(json{{"bytes", call.payload.data.size()},
                           {"last", (unsigned char)call.payload.data.back()}}
                          .dump());
      } else {
        call.reply.ok(
            json{{"args", json::parse(call.payload.data)}, {"window", call.window}}.dump());
      }
      return true;
    }
    if (call.name == "twice") {
      EXPECT_TRUE(call.reply.ok("1"));
      EXPECT_FALSE(call.reply.err_text("late"));
      return true;
    }
    if (call.name == "drop") return true;
    if (call.name == "get_proxy" || call.name == "list_feeds" ||
        call.name == "count_scope_unread" || call.name == "get_setting") {
      call.reply.ok("\"\"");
      return true;
    }
    if (call.name == "held" || call.name.starts_with("wemp_")) {
      std::lock_guard<std::mutex> lk(held_mu_);
      held_.push_back(call.reply);
      held_cv_.notify_all();
      return true;
    }
    if (call.name == "boom") throw std::runtime_error("bad");
    if (call.name == "stream") {
      std::uint64_t id = json::parse(call.payload.data).at("id");
      std::thread([&app, id, reply = call.reply] {
        for (int i = 0; i < 40; ++i) {
          app.send_channel(id, json{{"n", i}}.dump());
          app.emit("tick", std::to_string(i));
        }
        app.emit("tick", "not json");
        reply.ok("null");
      }).detach();
      return true;
    }
    return false;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", host_->port());
    c.set_read_timeout(10, 0);
    return c;
  }

  // Trades the secret token (once) for the session cookie.
  std::string session_cookie() {
    if (!cookie_.empty()) return cookie_;
    std::string target = host_->secret_url().substr(host_->origin().size());
    auto res = client().Get(target.c_str());
    EXPECT_TRUE(res);
    if (!res) return {};
    std::string set = res->get_header_value("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    return cookie_;
  }
  std::string cookie_;

  httplib::Result command(std::string_view name, const std::string& body,
                          httplib::Headers headers = {}, const char* type = "application/json") {
    headers.emplace("Cookie", session_cookie());
    return client().Post(("/__cmd/" + std::string(name)).c_str(), headers, body, type);
  }

  json command_json(std::string_view name, const std::string& body = "{}") {
    auto res = command(name, body);
    EXPECT_TRUE(res);
    EXPECT_EQ(res ? res->status : 0, 200);
    return res ? json::parse(res->body) : json();
  }

  shell::web::Options options_ = quiet_options();
  std::string upload_body_;
  std::filesystem::path uploaded_;
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  std::vector<shell::Reply> held_;            // guarded by held_mu_: calls answered by the test
  std::vector<shell::Responder> held_media_;  // guarded by held_mu_

  std::unique_ptr<shell::web::WebHost> host_;
  std::thread loop_;
  int exit_code_ = -1;
  bool keep_open_ = false;
  std::string last_scheme_url_;
};

TEST_F(WebHostTest, RefusesEveryPathWithoutTheSessionCookie) {
  const std::pair<const char*, const char*> kRequests[] = {
      {"GET", "/"},
      {"GET", "/index.html"},
      {"GET", "/__events"},
      {"POST", "/__cmd/echo"},
      {"GET", "/__scheme/viruvi/?u=x"},
      {"GET", "/?token=0123"},
  };
  for (const auto& [method, path] : kRequests) {
    SCOPED_TRACE(std::string(method) + " " + path);
    httplib::Headers wrong_cookie{{"Cookie", "tl_session=" + std::string(64, '0')}};
    for (const auto& headers : {httplib::Headers{}, wrong_cookie}) {
      auto res = std::string(method) == "GET"
                     ? client().Get(path, headers)
                     : client().Post(path, headers, "{}", "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
      EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
  }
}

TEST_F(WebHostTest, TokenTradesForStrictHttpOnlyCookieAndRedirectsWithoutIt) {
  std::string target = host_->secret_url().substr(host_->origin().size());
  auto res = client().Get((target + "&view=1").c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/?view=1");
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  // The cookie is not the token itself: the URL may sit in a history list.
  EXPECT_EQ(cookie.find(target.substr(8)), std::string::npos);

  auto page = client().Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>hello</p>");

  // A second trade of the same token is refused.
  auto again = client().Get(target.c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
}

TEST_F(WebHostTest, RefusesForeignHostHeaders) {
  std::string cookie = session_cookie();
  std::string port = std::to_string(host_->port());
  for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example:" + port,
                                                          "127.0.0.1:1", "127.0.0.2:" + port}) {
    SCOPED_TRACE(host);
    auto res = client().Get("/", {{"Cookie", cookie}, {"Host", host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  auto ok = client().Get("/", {{"Cookie", cookie}, {"Host", "localhost:" + port}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(WebHostTest, RefusesCommandsPostedFromAnotherOrigin) {
  std::string own = host_->origin();
  const std::pair<std::string, int> kCases[] = {
      {"http://evil.example", 403},
      {"null", 403},
      {own + ".evil.example", 403},
      {"http://localhost:" + std::to_string(host_->port()), 403},
      {own, 200},
  };
  for (const auto& [origin, status] : kCases) {
    SCOPED_TRACE(origin);
    auto res = command("echo", "{}", {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
  }
}

TEST_F(WebHostTest, AssetsCarryTheAdaptedPolicyAndNoCorsHeaders) {
  auto res = client().Get("/", {{"Cookie", session_cookie()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; img-src 'self' https: data:; "
            "connect-src 'self' ws://127.0.0.1:" +
                std::to_string(host_->socket_port()) +
                " ws://localhost:" + std::to_string(host_->socket_port()));
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  for (const auto& [name, value] : res->headers)
    EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
  auto missing = client().Get("/nope.js", {{"Cookie", session_cookie()}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(WebHostTest, CommandsRoundTripAndUnknownNamesAreRejected) {
  EXPECT_EQ(command_json("echo", R"({"a":[1,2]})"),
            json::parse(R"({"ok":{"args":{"a":[1,2]},"window":"main"}})"));
  auto bytes = command("echo", std::string("\x00\xff", 2), {}, "application/octet-stream");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::parse(bytes->body), json::parse(R"({"ok":{"bytes":2,"last":255}})"));

  EXPECT_EQ(command_json("Echo"), json::parse(R"({"err":"Command Echo not found"})"));
  EXPECT_EQ(command_json("echo%20"), json::parse(R"({"err":"Command echo  not found"})"));
  EXPECT_EQ(command_json("shell:scheme_origins")["ok"],
            json({{"viruvi", host_->origin() + "/__scheme/viruvi"},
                  {"ebook", host_->origin() + "/__scheme/ebook"},
                  {"media", host_->origin() + "/__scheme/media"}}));
}

// Calls of one command that wait long may hold only part of the server's
// threads: beyond that share they are refused at once, and other commands
// are still served while every held call waits.
TEST_F(WebHostTest, ConcurrentSlowCallsOfOneCommandCannotStarveTheOthers) {
  session_cookie();
  constexpr int kCalls = 40;
  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      auto res = command("held", "{}");
      {
        std::lock_guard<std::mutex> lk(mu);
        answers.push_back(res ? res->body : "no reply");
      }
      held_cv_.notify_all();
    });
  }
  std::size_t held = 0;
  {
    std::unique_lock<std::mutex> lk(held_mu_);
    // The refused ones answer at once; the rest are held by the test.
    ASSERT_TRUE(held_cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      std::lock_guard<std::mutex> alk(mu);
      return held_.size() + answers.size() == static_cast<std::size_t>(kCalls);
    }));
    held = held_.size();
  }
  EXPECT_EQ(held, 8u);
  EXPECT_EQ(command_json("echo", "{}")["ok"]["window"], "main") << "another command is answered";
  {
    std::lock_guard<std::mutex> lk(held_mu_);
    for (auto& reply : held_) reply.ok("1");
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), R"({"ok":1})"), 8);
  EXPECT_EQ(std::count(answers.begin(), answers.end(),
                       R"({"err":"同一命令等待中的请求太多，请稍后再试"})"),
            kCalls - 8);
}

// On loopback a compressed reply only costs time: nothing is compressed,
// whatever the request accepts.
TEST_F(WebHostTest, RepliesAndAssetsGoOutUncompressed) {
  const httplib::Headers accepts = {{"Accept-Encoding", "gzip, deflate, br"}};
  auto reply = command("echo", json{{"text", std::string(4096, 'a')}}.dump(), accepts);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_header("Content-Encoding"))
      << reply->get_header_value("Content-Encoding");
  EXPECT_EQ(json::parse(reply->body)["ok"]["args"]["text"], std::string(4096, 'a'));
  httplib::Headers page = accepts;
  page.emplace("Cookie", session_cookie());
  auto asset = client().Get("/", page);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_FALSE(asset->has_header("Content-Encoding"))
      << asset->get_header_value("Content-Encoding");
}

// The round-trip benchmark's figures: a timed host names each stage of a
// call in its reply, and keeps the time its bytes took to go out.
class TimedWebHostTest : public WebHostTest {
 protected:
  void SetUp() override {
    shell::detail::test_only_set_bench_timing(true);
    shell::detail::take_kept_stages();
    WebHostTest::SetUp();
  }
  void TearDown() override {
    WebHostTest::TearDown();
    shell::detail::test_only_set_bench_timing(false);
  }
};

TEST_F(TimedWebHostTest, RepliesNameTheirStagesAndTheWriteIsKept) {
  auto reply = command("echo", "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->body)["ok"]["window"], "main");
  const std::string timing = reply->get_header_value("Server-Timing");
  EXPECT_NE(timing.find("queue;dur="), std::string::npos) << timing;
  EXPECT_NE(timing.find("reply;dur="), std::string::npos) << timing;
  // The write is noted once the bytes are out, after the page may have them.
  json kept;
  for (int i = 0; i < 500 && kept.size() < 2; ++i) {
    auto more = json::parse(shell::detail::take_kept_stages());
    for (auto& call : more) kept.push_back(call);
    if (kept.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept[0]["command"], "echo");
  EXPECT_TRUE(kept[0].contains("queue")) << kept.dump();
  EXPECT_EQ(kept[1]["command"], "echo");
  EXPECT_GE(kept[1]["write"].get<double>(), 0.0) << kept.dump();
}

TEST_F(WebHostTest, UntimedRepliesCarryNoStages) {
  auto reply = command("echo", "{}");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_header("Server-Timing"));
}

// A bare WebSocket client: the handshake with the headers given, then
// masked text frames out and unmasked ones back.
class SocketClient {
 public:
  // `receive_buffer`: a receive buffer this small, set before the connect
  // (shrunk after it, the kernel drops what it advertised room for).
  explicit SocketClient(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval wait{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  ~SocketClient() { ::close(fd_); }
  int fd() const { return fd_; }
  // Raw bytes, for frames the helpers do not make.
  bool send_raw(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The status line of the answer.
  std::string handshake(const std::string& host, const std::string& origin,
                        const std::string& cookie) {
    if (!connected_) return "not connected";
    send_all("GET / HTTP/1.1\r\nHost: " + host +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "Origin: " +
             origin + "\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head.substr(0, head.find("\r\n"));
  }

  // One masked text frame.
  static std::string frame(const std::string& text) {
    std::string frame = "\x81";
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return frame;
  }
  void send_text(const std::string& text) { send_all(frame(text)); }

  // The next message, its fragments joined: its opcode (0 when nothing came
  // whole) and payload. A control frame between fragments comes alone.
  std::pair<int, std::string> receive() {
    int opcode = -1;
    std::string message;
    for (bool last = false; !last;) {
      std::string head = read(2);
      if (head.size() < 2) return {0, {}};
      last = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
      if (opcode < 0) opcode = static_cast<unsigned char>(head[0]) & 0x0f;
      uint64_t size = static_cast<unsigned char>(head[1]) & 0x7f;
      const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
      if (extra) {
        size = 0;
        for (unsigned char b : read(extra)) size = size << 8 | b;
      }
      std::string payload = read(size);
      if (payload.size() < size) return {0, {}};
      const int own = static_cast<unsigned char>(head[0]) & 0x0f;
      if (own >= 8) return {own, std::move(payload)};
      message += payload;
    }
    return {opcode, std::move(message)};
  }
  std::string receive_text() {
    auto [opcode, payload] = receive();
    return opcode == 0 ? "(nothing)" : payload;
  }

 private:
  void send_all(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  std::string read(uint64_t size) {
    std::string out(size, '\0');
    for (size_t got = 0; got < size;) {
      ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
      if (n <= 0) return out.substr(0, got);
      got += static_cast<size_t>(n);
    }
    return out;
  }

  int fd_;
  bool connected_ = false;
};

TEST_F(WebHostTest, OnlyOurPageMayOpenTheCommandSocket) {
  const int port = host_->socket_port();
  ASSERT_GT(port, 0);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string page = "http://127.0.0.1:" + std::to_string(host_->port());
  struct Case {
    const char* name;
    std::string host, origin, cookie;
  } cases[] = {
      {"no session cookie", own, page, ""},
      {"a wrong session", own, page, "tl_session=00"},
      {"another page of this host name", own, "http://127.0.0.1:1", session_cookie()},
      {"a page elsewhere", own, "https://example.com", session_cookie()},
      {"a rebound host name", "example.com:" + std::to_string(port), page, session_cookie()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketClient socket(port);
    EXPECT_EQ(socket.handshake(c.host, c.origin, c.cookie), "HTTP/1.1 403 Forbidden");
  }
}

TEST_F(WebHostTest, SocketCallsGetTheirOwnRepliesByNumber) {
  SocketClient socket(host_->socket_port());
  ASSERT_EQ(socket.handshake("localhost:" + std::to_string(host_->socket_port()),
                             "http://localhost:" + std::to_string(host_->port()),
                             "other=1; " + session_cookie()),
            "HTTP/1.1 101 Switching Protocols");
  const std::string big(300, 'a');
  socket.send_text("7\necho\n{\"text\":\"" + big + "\"}");
  EXPECT_EQ(socket.receive_text(),
            "7\n{\"ok\":{\"args\":{\"text\":\"" + big + "\"},\"window\":\"main\"}}");
  socket.send_text("8\ndrop\n");
  EXPECT_EQ(socket.receive_text(), "8\n{\"err\":\"Command drop dropped its reply\"}");
  // Not a call: no answer, and the next call still gets its own.
  socket.send_text("x\necho\n{}");
  socket.send_text("9\nEcho\n{}");
  EXPECT_EQ(socket.receive_text(), "9\n{\"err\":\"Command Echo not found\"}");
}

TEST_F(WebHostTest, EachCallGetsExactlyOneReply) {
  EXPECT_EQ(command_json("twice"), json::parse(R"({"ok":1})"));
  EXPECT_EQ(command_json("drop"), json::parse(R"({"err":"Command drop dropped its reply"})"));
  // The program's command table answers a throwing body with this text too.
  EXPECT_EQ(command_json("boom"), json::parse(R"({"err":"command boom failed: bad"})"));
}

TEST_F(WebHostTest, EventsAndChannelMessagesArriveInOrderOnOneStream) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> messages;
  bool done = false;
  std::string cookie = session_cookie();
  std::thread reader([&] {
    std::string buffer;
    auto c = client();
    c.Get("/__events", {{"Cookie", cookie}}, [&](const char* data, size_t size) {
      buffer.append(data, size);
      std::lock_guard lock(mu);
      for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
        std::string block = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        size_t data_at = block.find("data: ");
        if (data_at != std::string::npos)
          messages.push_back(json::parse(block.substr(data_at + 6)));
      }
      cv.notify_all();
      return !done;
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0]["kind"], "hello");
    EXPECT_EQ(messages[0]["socket"], host_->socket_port());
  }
  EXPECT_EQ(command_json("stream", R"({"id":9007199254740991})"), json::parse(R"({"ok":null})"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= 82; }));
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(messages[1 + 2 * i],
                json({{"kind", "channel"}, {"id", 9007199254740991u}, {"payload", {{"n", i}}}}));
      EXPECT_EQ(messages[2 + 2 * i], json({{"kind", "event"}, {"event", "tick"}, {"payload", i}}));
    }
    EXPECT_EQ(messages[81]["payload"], nullptr);  // invalid JSON travels as null
    done = true;
  }
  host_->emit("tick", "0");  // wakes the reader so it sees `done`
  reader.join();
}

TEST_F(WebHostTest, SchemeAnswersCannotRunScriptsUnderOurOrigin) {
  auto res = client().Get("/__scheme/viruvi/a/b?u=https%3A%2F%2Fx.example%2Fi.png&v=1",
                          {{"Cookie", session_cookie()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(last_scheme_url_, "viruvi://localhost/a/b?u=https%3A%2F%2Fx.example%2Fi.png&v=1");
  EXPECT_EQ(
      res->get_header_value("Content-Security-Policy"),
      "default-src 'none'; img-src data:; media-src data:; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u);
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));

  auto unknown = client().Get("/__scheme/other/x", {{"Cookie", session_cookie()}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto dropped = client().Get("/__scheme/ebook/h/f", {{"Cookie", session_cookie()}});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
}

TEST_F(WebHostTest, ClosingTheLastWindowEndsTheLoopUnlessPrevented) {
  keep_open_ = true;
  EXPECT_EQ(command_json("shell:window_close"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(command_json("shell:window_minimize"), json::parse(R"({"ok":null})"));
  EXPECT_NE(host_->window("main"), nullptr);
  EXPECT_EQ(*host_->window("main")->is_minimized(), true);

  keep_open_ = false;
  EXPECT_EQ(command_json("shell:window_close"), json::parse(R"({"ok":null})"));
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(host_->window("main"), nullptr);
  loop_ = std::thread([] {});
}

TEST_F(WebHostTest, APageHasNoTray) {
  shell::TrayConfig tray;
  tray.id = "main-tray";
  EXPECT_FALSE(host_->create_tray(std::move(tray)).ok());
  EXPECT_FALSE(host_->has_tray("main-tray"));
}

TEST_F(WebHostTest, ASecondHostCannotShareTheTakenPort) {
  shell::web::WebHost second(shell::Builder().assets(std::make_shared<MemoryAssets>()).build(),
                             quiet_options(host_->port()));
  auto started = second.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "cannot listen on 127.0.0.1:" + std::to_string(host_->port()));
}

// The page's origin, and with it what the page stores, stays the same from
// one run to the next while the port is free.
TEST(WebHostPortTest, ARunTakesTheLastRunsPortAgainWhenItIsFree) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "web-port";
  auto run_once = [&] {
    shell::web::WebHost host(shell::Builder().assets(std::make_shared<MemoryAssets>()).build(),
                             quiet_options(0, file));
    EXPECT_TRUE(host.start().ok());
    std::thread loop([&] { host.run(); });
    host.exit(0);
    loop.join();
    return host.port();
  };
  const int first = run_once();
  EXPECT_EQ(run_once(), first);

  // Taken by someone else: another port, which is kept from then on.
  httplib::Server squatter;
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", first));
  const int second = run_once();
  EXPECT_NE(second, first);
  squatter.stop();
  EXPECT_EQ(run_once(), second);
}

TEST_F(WebHostTest, RestartEndsTheLoopAndAsksForANewProcess) {
  EXPECT_FALSE(host_->restart_requested());
  host_->restart();
  loop_.join();
  EXPECT_TRUE(host_->restart_requested());
  EXPECT_EQ(exit_code_, 0);
  loop_ = std::thread([] {});
}

TEST_F(WebHostTest, OpenerHandsOnlyWebMailAndPhoneLinksToTheDesktop) {
  testing_support::TempDir dir;
  std::string log = (dir.path() / "args").string();
  std::string fake = (dir.path() / "xdg-open").string();
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" << log << "'\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  EXPECT_EQ(command_json("shell:open_url", R"j({"url":"https://x.example/a b;$(id)"})j"),
            json::parse(R"({"ok":null})"));
  json refused = command_json("shell:open_url", R"({"url":"file:///etc/passwd"})");
  EXPECT_TRUE(refused.contains("err"));
  // The fake writes its arguments in one go; poll for them with a deadline.
  const std::string expected = "1|https://x.example/a b;$(id)|";
  std::string seen;
  for (int i = 0; i < 250 && seen.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(log);
    seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(seen, expected);
}

TEST(WebHostSetupTest, FailedSetupReturns101WithItsTextAndOpensNoWindow) {
  shell::AppSpec app_spec =
      shell::Builder()
          .assets(std::make_shared<MemoryAssets>())
          .setup([](shell::App&) { return std::optional<std::string>("打开数据库失败: x"); })
          .build();
  shell::web::WebHost host(std::move(app_spec), shell::web::Options());
  ASSERT_TRUE(host.start().ok());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(host.run(), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("打开数据库失败: x"), std::string::npos);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no URL: there is no window
}

}  // namespace

}  // namespace shell_web_host_test

namespace shell_web_host_test {
namespace {

class UploadWebHostTest : public WebHostTest {
 protected:
  UploadWebHostTest() {
    options_.upload_dir = dir_.path() / "uploads";
    options_.max_upload_bytes = 8u << 20;
  }

  std::vector<std::string> left_in_upload_dir() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(options_.upload_dir, ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  testing_support::TempDir dir_;
};

TEST_F(UploadWebHostTest, BytesCallsStreamToAPrivateFileRemovedOnceAnswered) {
  upload_body_.assign(3u << 20, 'b');
  upload_body_.back() = '\x01';
  // Non-ASCII arguments travel escaped in the header.
  auto res = command("upload", upload_body_, {{"X-Tl-Args", R"({"name":"\u4e66.epub"})"}},
                     "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json ok = json::parse(res->body).at("ok");
  EXPECT_EQ(ok.at("size"), upload_body_.size());
  EXPECT_TRUE(ok.at("same"));
  EXPECT_EQ(ok.at("held"), 0) << "the bytes are in the file, not in memory";
  EXPECT_TRUE(ok.at("private"));
  EXPECT_EQ(json::parse(ok.at("args").get<std::string>()).at("name"), "书.epub");
  EXPECT_EQ(uploaded_.parent_path(), options_.upload_dir);
  EXPECT_EQ(std::filesystem::status(options_.upload_dir).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(uploaded_));
}

TEST_F(UploadWebHostTest, UploadsOverTheLimitOrWithoutTheSessionAreRefusedAndLeaveNothing) {
  upload_body_.assign((8u << 20) + 1, 'x');
  auto big = command("upload", upload_body_, {}, "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(json::parse(big->body).at("err"), "上传的文件过大 / Upload too large");

  auto anonymous =
      client().Post("/__cmd/upload", std::string(1024, 'y'), "application/octet-stream");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);
  EXPECT_TRUE(uploaded_.empty()) << "the command never ran";
  EXPECT_TRUE(left_in_upload_dir().empty());
}

TEST_F(UploadWebHostTest, OfferedDownloadsStreamOnceToTheSessionAndRemoveTheirFile) {
  const auto file = dir_.path() / "export.tlbackup";
  const std::string bytes(300000, 'z');
  std::ofstream(file, std::ios::binary) << bytes;
  auto address = host_->offer_download(file, "tessaloom-backup.tlbackup", true);
  ASSERT_TRUE(address.ok());
  ASSERT_EQ(address->rfind("/__download/", 0), 0u) << *address;

  auto anonymous = client().Get(address->c_str());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);
  const httplib::Headers session{{"Cookie", session_cookie()}};
  auto got = client().Get(address->c_str(), session);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);
  EXPECT_EQ(got->get_header_value("Content-Disposition"),
            "attachment; filename=\"tessaloom-backup.tlbackup\"; "
            "filename*=UTF-8''tessaloom-backup.tlbackup");
  // Spent once the client has shown it has the whole file (here: its close).
  for (int i = 0; i < 500 && std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(file));
  auto again = client().Get(address->c_str(), session);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

// A restart hands the session over: the page's cookie works on the next run.
TEST_F(UploadWebHostTest, AHandedOverSessionKeepsThePageSignedIn) {
  const std::string cookie = session_cookie();
  auto fd = shell::web::hand_over_session(host_->session_for_next_run());
  ASSERT_TRUE(fd.ok());
  std::string secret(80, '\0');
  secret.resize(static_cast<std::size_t>(::read(*fd, secret.data(), secret.size())));
  ::close(*fd);
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(cookie, "tl_session=" + secret);

  for (const auto& [handed, kept] : std::vector<std::pair<std::string, bool>>{
           {secret, true}, {"not-a-session", false}, {std::string(64, 'G'), false}}) {
    shell::web::Options options;
    options.print_url = false;
    options.session = handed;
    shell::web::WebHost next(shell::Builder().assets(std::make_shared<MemoryAssets>()).build(),
                             options);
    ASSERT_TRUE(next.start().ok());
    std::thread loop([&] { next.run(); });
    httplib::Client c("127.0.0.1", next.port());
    auto page = c.Get("/", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, kept ? 200 : 403) << handed;
    next.exit(0);
    loop.join();
  }
}

TEST(WebHostUploadDirTest, AStartRemovesUploadsOfGoneRunsAndOfItsOwnPid) {
  testing_support::TempDir dir;
  const auto uploads = dir.path() / "uploads";
  std::filesystem::create_directories(uploads);
  const std::string own = "upload-" + std::to_string(::getpid()) + "-a";
  for (const std::string& name :
       {std::string("upload-999999999-b"), own, std::string("upload-1-c"), std::string("other")})
    std::ofstream(uploads / name) << "x";
  shell::web::Options options;
  options.print_url = false;
  options.upload_dir = uploads;
  shell::web::WebHost host(shell::Builder().assets(std::make_shared<MemoryAssets>()).build(),
                           options);
  ASSERT_TRUE(host.start().ok());
  EXPECT_FALSE(std::filesystem::exists(uploads / "upload-999999999-b"));
  EXPECT_FALSE(std::filesystem::exists(uploads / own));
  EXPECT_TRUE(std::filesystem::exists(uploads / "upload-1-c")) << "pid 1 still runs";
  EXPECT_TRUE(std::filesystem::exists(uploads / "other"));
}

}  // namespace
}  // namespace shell_web_host_test

// A local program that speaks HTTP badly or on purpose: raw sockets against the host.
namespace shell_web_host_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTooManyWaiting = R"({"err":"同一命令等待中的请求太多，请稍后再试"})";

using testing_support::raw_connect;
using testing_support::raw_read;
using testing_support::raw_send;

// One whole answer: its header block and the Content-Length bytes after it.
bool whole_answer(const std::string& got) {
  const std::size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::size_t at = got.find("Content-Length: ");
  const std::size_t length = at < end ? std::strtoull(got.c_str() + at + 16, nullptr, 10) : 0;
  return got.size() >= end + 4 + length;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How much the process grew since `before` (none when it shrank).
std::size_t grown_since(std::size_t before) {
  const std::size_t now = resident_bytes();
  return now - std::min(before, now);
}

class HostileClientTest : public WebHostTest {
 protected:
  std::string host_header() { return "Host: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n"; }
  std::string request(const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::string& extra = {}) {
    return method + " " + path + " HTTP/1.1\r\n" + host_header() + extra +
           (body.empty() && method == "GET"
                ? std::string()
                : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "\r\n" + body;
  }
  // Waits until `count` calls are held by the test.
  bool wait_held(std::size_t count) {
    std::unique_lock lk(held_mu_);
    return held_cv_.wait_for(lk, 20s, [&] { return held_.size() >= count; });
  }
  void answer_held() {
    std::lock_guard lk(held_mu_);
    for (auto& reply : held_) reply.ok("1");
    held_.clear();
  }
};

}  // namespace
}  // namespace shell_web_host_test

namespace shell_web_host_test {
namespace {

// Forty connections that dribble their headers, and forty without a session
// that announce a body they never send: none of them holds a worker, so a
// command and the page are answered at once.
TEST_F(WebHostTest, SlowOrSessionlessConnectionsCannotHoldTheThreads) {
  const std::string cookie = session_cookie();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n";
  std::vector<int> slow, sessionless;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(raw_connect(host_->port()));
    ASSERT_TRUE(raw_send(slow.back(), "P"));
    sessionless.push_back(raw_connect(host_->port()));
    ASSERT_TRUE(raw_send(sessionless.back(), "POST /__cmd/echo HTTP/1.1\r\n" + host +
                                                 "Content-Length: 1000000\r\n\r\n"));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(command_json("echo")["ok"]["window"], "main");
  auto page = client().Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  for (int fd : sessionless) {
    const std::string answer = raw_read(fd, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_EQ(answer.find("(open)"), std::string::npos) << "a refusal closes its connection";
    ::close(fd);
  }
  for (int fd : slow) ::close(fd);
}

// Header blocks streamed without end, as one line or as many, are cut off at
// their bound: the host neither stores them nor grows with them.
TEST_F(WebHostTest, EndlessHeadersGrowTheProcessByLittleAndLeaveItServingThreads) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n";
  const std::pair<const char*, std::string> kShapes[] = {
      {"one endless line", std::string(64u << 10, 'a')},
      {"endless short lines",
       [] {
         std::string lines;
         while (lines.size() < (64u << 10)) lines += "X-A: b\r\n";
         return lines;
       }()},
  };
  constexpr std::size_t kTotal = 256u << 20;
  for (const auto& [name, piece] : kShapes) {
    SCOPED_TRACE(name);
    const std::size_t before = resident_bytes();
    const int fd = raw_connect(host_->port());
    std::string start = "GET / HTTP/1.1\r\n" + host + (piece[0] == 'a' ? "X-Long: " : "");
    ASSERT_TRUE(raw_send(fd, start));
    std::size_t sent = 0;
    while (sent < kTotal && raw_send(fd, piece)) sent += piece.size();
    const std::size_t grown = grown_since(before);
    EXPECT_LT(grown, 64u << 20) << sent << " bytes sent";
    RecordProperty(std::string(name) + ": grown, sent",
                   std::to_string(grown) + ", " + std::to_string(sent));
    EXPECT_LT(sent, kTotal) << "the connection was cut off";
    ::close(fd);
  }
  EXPECT_EQ(command_json("echo")["ok"]["window"], "main");
}

// Eight waiting calls each of four commands that wait on one service take
// that service's share only: another command and the page are answered at
// once, and the rest of the family is refused at once.
TEST_F(WebHostTest, OneServiceFamilyLeavesThreadsForTheOtherCommandsAndThePage) {
  const std::string cookie = session_cookie();
  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<std::thread> callers;
  for (const char* name : {"wemp_auth_status", "wemp_qr_status", "wemp_qr_start", "wemp_bookshelf"})
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, name] {
        auto res = command(name, "{}");
        {
          std::lock_guard lk(mu);
          answers.push_back(res ? res->body : "no reply");
        }
        held_cv_.notify_all();
      });
  bool all_in = false;
  {
    std::unique_lock lk(held_mu_);
    all_in = held_cv_.wait_for(lk, 20s, [&] {
      std::lock_guard alk(mu);
      return held_.size() == 8 && answers.size() == 24;
    });
  }
  EXPECT_TRUE(all_in);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(command_json("get_proxy"), json::parse(R"({"ok":""})"));
  auto page = client().Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  {
    std::lock_guard lk(held_mu_);
    for (auto& reply : held_) reply.ok("1");
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kTooManyWaiting), 24);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), R"({"ok":1})"), 8);
}

// A call refused before its body is read leaves that body on the connection:
// the next request on it must then be answered or find it closed, never be
// read out of the old body's bytes.
TEST_F(HostileClientTest, ARefusedBodyNeverPoisonsTheNextRequestOnItsConnection) {
  const std::string cookie = "Cookie: " + session_cookie() + "\r\n";
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) holders.emplace_back([&] { command("held", "{}"); });
  ASSERT_TRUE(wait_held(8));
  struct Case {
    const char* name;
    std::string path, extra;
    const char* answer;
  } cases[] = {
      {"too many waiting calls", "/__cmd/held", cookie, "HTTP/1.1 200"},
      {"no session", "/__cmd/echo", "", "HTTP/1.1 403"},
      {"an unknown command", "/__cmd/nope", cookie, "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    for (std::size_t size : {std::size_t{5000}, std::size_t{20000}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      const int fd = raw_connect(host_->port());
      const std::string body = "{\"x\":\"" + std::string(size, 'b') + "\"}";
      ASSERT_TRUE(raw_send(fd, request("POST", c.path, body, c.extra)));
      const std::string first = raw_read(fd, 5s, whole_answer);
      EXPECT_EQ(first.rfind(c.answer, 0), 0u) << first;
      const bool sent = raw_send(fd, request("GET", "/", {}, cookie));
      const std::string next = sent ? raw_read(fd, 5s, whole_answer) : "";
      EXPECT_TRUE(next.empty() || next.rfind("HTTP/1.1 200", 0) == 0) << next;
      ::close(fd);
    }
  }
  answer_held();
  for (auto& t : holders) t.join();
}

}  // namespace
}  // namespace shell_web_host_test

namespace shell_web_host_test {
namespace {

// Uploads and downloads against raw sockets, with an upload directory.
class HostileUploadTest : public HostileClientTest {
 protected:
  HostileUploadTest() {
    options_.upload_dir = dir_.path() / "uploads";
    options_.max_upload_bytes = 8u << 20;
  }
  std::size_t uploads_left() const {
    std::size_t n = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(options_.upload_dir, ec))
      ++n;
    return n;
  }
  testing_support::TempDir dir_;
};

// Refused on its headers alone, before a byte of the body is sent: a call of
// an unknown command, arguments that are not an object, and a length over
// the cap, which is answered at once instead of read to its end.
TEST_F(HostileUploadTest, UploadsAreRefusedOnTheirHeadersBeforeTheirBody) {
  const std::string cookie = "Cookie: " + session_cookie() + "\r\n";
  const std::string bytes = "Content-Type: application/octet-stream\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string answer;
  } cases[] = {
      {"an unknown command",
       "POST /__cmd/nope HTTP/1.1\r\n" + host_header() + cookie + bytes +
           "Content-Length: 3000000\r\n\r\n",
       R"({"err":"Command nope not found"})"},
      {"arguments that are not an object",
       "POST /__cmd/upload HTTP/1.1\r\n" + host_header() + cookie + bytes +
           "X-Tl-Args: [1]\r\nContent-Length: 3000000\r\n\r\n",
       R"({"err":"invalid args `X-Tl-Args` for command `upload`: expected a JSON object"})"},
      {"5 GiB declared",
       "POST /__cmd/upload HTTP/1.1\r\n" + host_header() + cookie + bytes +
           "Content-Length: 5368709120\r\n\r\n",
       R"({"err":"上传的文件过大 / Upload too large"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = raw_connect(host_->port());
    ASSERT_TRUE(raw_send(fd, c.head));
    const auto began = std::chrono::steady_clock::now();
    const std::string answer = raw_read(fd, 5s, whole_answer);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    ASSERT_TRUE(whole_answer(answer)) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.answer);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // Closed once the host stops waiting for the unread body.
    EXPECT_EQ(raw_read(fd, 5s).find("(open)"), std::string::npos);
    ::close(fd);
  }
  EXPECT_TRUE(uploaded_.empty()) << "no command ran";
  EXPECT_EQ(uploads_left(), 0u);
}

// A HEAD, a one-byte Range probe and a client that takes 300 bytes of a
// small archive and closes leave the offer open, though every byte of it
// was written into the sockets' buffers: the GET after them delivers the
// whole archive and spends it.
TEST_F(HostileUploadTest, AProbedOrCutDownloadStaysForTheGetThatDeliversIt) {
  for (std::size_t size : {std::size_t{6656}, std::size_t{136192}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const auto file = dir_.path() / "export.tlbackup";
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(file, std::ios::binary) << bytes;
    auto address = host_->offer_download(file, "书.tlbackup", true);
    ASSERT_TRUE(address.ok());
    const std::string cookie = "Cookie: " + session_cookie() + "\r\n";

    auto head = client().Head(address->c_str(), {{"Cookie", session_cookie()}});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 405);
    EXPECT_EQ(head->get_header_value("Allow"), "GET");
    for (const std::string& extra : {cookie + "Range: bytes=0-0\r\n", cookie}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int room = 1 << 20;  // the whole archive fits, set before the connect
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(host_->port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ASSERT_TRUE(raw_send(fd, request("GET", *address, {}, extra)));
      // Woken once the archive is all here (its head is more than 100 bytes).
      int whole = static_cast<int>(size + 100);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &whole, sizeof(whole));
      pollfd ready{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 5000), 1);
      char start[300];
      ASSERT_EQ(::recv(fd, start, sizeof(start), 0), 300);
      EXPECT_EQ(std::string_view(start, 12), "HTTP/1.1 200");
      ::close(fd);  // with bytes unread: a reset, as a tab closed mid-transfer sends
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    auto got = client().Get(address->c_str(), {{"Cookie", session_cookie()}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == bytes) << got->body.size() << " bytes";
    // The library's client decodes %XX in header values (the encoding itself
    // has a test of its own).
    EXPECT_EQ(got->get_header_value("Content-Disposition"),
              "attachment; filename=\"___.tlbackup\"; filename*=UTF-8''书.tlbackup");
    // Spent: the file goes once the transfer has ended whole.
    for (int i = 0; i < 500 && std::filesystem::exists(file); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(file));
    auto again = client().Get(address->c_str(), {{"Cookie", session_cookie()}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
  }
}

}  // namespace
}  // namespace shell_web_host_test

// The bounds of the one server, against raw sockets on loopback.
namespace shell_web_host_test {
namespace {

// "{head}" then whatever `body` is, on a connection with the session.
std::string with_session(const std::string& cookie, const std::string& port,
                         const std::string& request_line, const std::string& extra) {
  return request_line + "\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + cookie + "\r\n" + extra +
         "\r\n";
}

// Twenty page loads in a row beside seven pages that stay, each opening the
// event stream and going: the host sees each go within a second, and every
// next one is served, as each gives its seat back when it goes.
TEST_F(HostileClientTest, EventStreamsGiveTheirSeatBackWhenThePageGoes) {
  const std::string cookie = session_cookie();
  const std::string port = std::to_string(host_->port());
  auto open_stream = [&] {
    const int fd = raw_connect(host_->port());
    raw_send(fd, with_session(cookie, port, "GET /__events HTTP/1.1", ""));
    const std::string hello = raw_read(
        fd, 5s, [](const std::string& got) { return got.find("\"hello\"") != std::string::npos; });
    EXPECT_EQ(hello.rfind("HTTP/1.1 200", 0), 0u) << hello;
    return fd;
  };
  std::vector<int> staying;
  for (int i = 0; i < 7; ++i) staying.push_back(open_stream());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const int fd = open_stream();
    ::shutdown(fd, SHUT_WR);
    // The host's close tells that it has seen the page go and given its seat back.
    EXPECT_EQ(raw_read(fd, 1s).find("(open)"), std::string::npos) << "closed within a second";
    ::close(fd);
  }
  for (int fd : staying) ::close(fd);
}

// Bodies that cannot arrive whole, or come framed two ways, are refused with
// a close, and the command never runs.
TEST_F(HostileClientTest, MalformedOrDoublyFramedBodiesRunNoCommand) {
  const std::string cookie = session_cookie();
  const std::string port = std::to_string(host_->port());
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string extra, body;
    const char* answer;  // empty: closed unanswered
  } cases[] = {
      {"a chunk size past 64 bits", chunked, "ffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"a chunk size not in hex", chunked, "zz\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"an endless chunk size line", chunked, std::string(1u << 20, '1'), "HTTP/1.1 400"},
      {"a chunked body cut short", chunked, "10\r\n{}", ""},
      {"a length and chunks", "Content-Length: 2\r\n" + chunked, "2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "{} ", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = raw_connect(host_->port());
    raw_send(fd, with_session(cookie, port, "POST /__cmd/held HTTP/1.1", c.extra) + c.body);
    if (std::string(c.answer).empty()) ::shutdown(fd, SHUT_WR);
    const std::string answer = raw_read(fd, 10s);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("(open)"), std::string::npos) << "the connection is closed";
    ::close(fd);
  }
  EXPECT_EQ(command_json("echo")["ok"]["window"], "main");
  std::lock_guard lk(held_mu_);
  EXPECT_TRUE(held_.empty()) << "no command ran";
}

// A method no route takes, and a body where none belongs, are refused
// before a byte of the body is read: 128 MiB sent grow the process by little.
TEST_F(HostileClientTest, UnroutedMethodsAndStrayBodiesAreRefusedUnread) {
  const std::string cookie = session_cookie();
  const std::string port = std::to_string(host_->port());
  const std::string piece(1u << 20, 'x');
  for (const char* line : {"PRI /x HTTP/1.1", "GET / HTTP/1.1"}) {
    SCOPED_TRACE(line);
    const std::size_t before = resident_bytes();
    const int fd = raw_connect(host_->port());
    ASSERT_TRUE(raw_send(fd, with_session(cookie, port, line, "Content-Length: 134217728\r\n")));
    const std::string answer = raw_read(fd, 5s, whole_answer);
    EXPECT_TRUE(answer.rfind("HTTP/1.1 405", 0) == 0 || answer.rfind("HTTP/1.1 400", 0) == 0)
        << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    for (int i = 0; i < 128 && raw_send(fd, piece); ++i) {
    }
    const std::size_t grown = grown_since(before);
    EXPECT_LT(grown, 64u << 20);
    ::close(fd);
  }
}

// Two hundred scheme bodies dribbled a byte at a time hold a scheme's share
// of the seats at most, and only for as long as a body may take: a command
// and the page are answered at once.
TEST_F(HostileClientTest, DribbledSchemeBodiesLeaveThePageAnswering) {
  const std::string cookie = session_cookie();
  const std::string port = std::to_string(host_->port());
  std::vector<int> dribblers;
  for (int i = 0; i < 200; ++i) {
    dribblers.push_back(raw_connect(host_->port()));
    ASSERT_TRUE(raw_send(
        dribblers.back(),
        with_session(cookie, port, "POST /__scheme/viruvi/x HTTP/1.1", "Content-Length: 1000\r\n") +
            "a"));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(command_json("echo")["ok"]["window"], "main");
  auto page = client().Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  for (int fd : dribblers) ::close(fd);
}

// `count` image requests of the never-answering "media" scheme, each on a
// connection of its own, fetching from `host`: once each is held by the
// scheme or answered, the answers that came (the connections stay open).
std::vector<std::string> request_media(int port, const std::string& cookie, const std::string& host,
                                       int count, std::size_t held_before,
                                       const std::function<std::size_t()>& held,
                                       std::vector<int>& fds) {
  std::vector<std::string> answers;
  std::vector<pollfd> waiting;
  for (int i = 0; i < count; ++i) {
    fds.push_back(raw_connect(port));
    raw_send(fds.back(), with_session(cookie, std::to_string(port),
                                      "GET /__scheme/media/i" + std::to_string(i) +
                                          ".jpg?u=http%3A%2F%2F" + host + "%2Fi.jpg HTTP/1.1",
                                      ""));
    waiting.push_back({fds.back(), POLLIN, 0});
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (held() - held_before + answers.size() < static_cast<std::size_t>(count) &&
         std::chrono::steady_clock::now() < until) {
    if (::poll(waiting.data(), waiting.size(), 20) <= 0) continue;
    std::erase_if(waiting, [&](const pollfd& p) {
      if (p.revents == 0) return false;
      answers.push_back(raw_read(p.fd, 5s, whole_answer));
      return true;
    });
  }
  return answers;
}

// An article with thirty images from a host that accepts and never answers:
// the images hold that host's media seats only, the rest are refused at
// once in our words, and the page's commands and its event stream answer.
TEST_F(HostileClientTest, ImagesFromAHostThatNeverAnswersLeaveCommandsAndEventsAnswering) {
  const std::string cookie = session_cookie();
  std::vector<int> fds;
  const auto held = [this] {
    std::lock_guard lk(held_mu_);
    return held_media_.size();
  };
  const std::vector<std::string> refused =
      request_media(host_->port(), cookie, "127.0.0.1%3A9", 30, 0, held, fds);
  EXPECT_EQ(held() + refused.size(), 30u);
  EXPECT_LE(held(), 6u) << "one host's share";
  for (const std::string& answer : refused) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("同一站点等待中的媒体请求太多，请稍后再试"), std::string::npos) << answer;
  }
  const auto began = std::chrono::steady_clock::now();
  for (const char* name : {"list_feeds", "count_scope_unread", "get_setting"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_json(name), json::parse(R"({"ok":""})"));
  }
  const int events = raw_connect(host_->port());
  ASSERT_TRUE(raw_send(
      events, with_session(cookie, std::to_string(host_->port()), "GET /__events HTTP/1.1", "")));
  const std::string hello = raw_read(events, 2s, [](const std::string& got) {
    return got.find("\"hello\"") != std::string::npos;
  });
  EXPECT_EQ(hello.rfind("HTTP/1.1 200", 0), 0u) << hello;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // Another host's images are not held up by the first one's.
  std::vector<std::string> other =
      request_media(host_->port(), cookie, "127.0.0.2%3A9", 1, held(), held, fds);
  EXPECT_TRUE(other.empty()) << other.front();
  ::close(events);
  for (int fd : fds) ::close(fd);
  std::lock_guard lk(held_mu_);
  held_media_.clear();
}

class DeadlinesWebHostTest : public HostileClientTest {
 protected:
  DeadlinesWebHostTest() {
    options_.media_deadline = 300ms;
    options_.command_deadline = 300ms;
  }
};

// A media fetch past its deadline is answered for it, and its seat comes
// back: the next image from that host is fetched, not refused.
TEST_F(DeadlinesWebHostTest, AFetchPastItsDeadlineIsAnsweredAndGivesItsSeatBack) {
  const std::string cookie = session_cookie();
  std::vector<int> fds;
  const auto held = [this] {
    std::lock_guard lk(held_mu_);
    return held_media_.size();
  };
  for (int i = 0; i < 6; ++i) {
    fds.push_back(raw_connect(host_->port()));
    ASSERT_TRUE(raw_send(fds.back(), with_session(cookie, std::to_string(host_->port()),
                                                  "GET /__scheme/media/i.jpg?u=http%3A%2F%2F"
                                                  "127.0.0.1%3A9%2Fi.jpg HTTP/1.1",
                                                  "")));
  }
  for (int fd : fds) {
    const std::string answer = raw_read(fd, 5s, whole_answer);
    EXPECT_EQ(answer.rfind("HTTP/1.1 504", 0), 0u) << answer;
    EXPECT_NE(answer.find("媒体请求超时"), std::string::npos) << answer;
  }
  EXPECT_EQ(held(), 6u);
  // Answered late, a fetch finds its answer given: the next answer on its
  // connection is the next request's.
  {
    std::lock_guard lk(held_mu_);
    for (auto& responder : held_media_) responder.respond({200, {}, "late"});
  }
  ASSERT_TRUE(
      raw_send(fds[0], with_session(cookie, std::to_string(host_->port()), "GET / HTTP/1.1", "")));
  const std::string page = raw_read(fds[0], 5s, whole_answer);
  EXPECT_NE(page.find("<p>hello</p>"), std::string::npos) << page;
  std::vector<int> next;
  EXPECT_TRUE(request_media(host_->port(), cookie, "127.0.0.1%3A9", 1, 6, held, next).empty());
  EXPECT_EQ(held(), 7u);
  for (int fd : fds) ::close(fd);
  for (int fd : next) ::close(fd);
  std::lock_guard lk(held_mu_);
  held_media_.clear();
}

// Bodies held in memory share one total: five 50 MiB bodies announced and
// not yet sent leave room for a 5 MiB one but not for a 7 MiB one, which is
// refused on its header; once one of the five goes, the 7 MiB one is taken.
TEST_F(HostileClientTest, BodiesHeldInMemoryShareOneTotal) {
  const std::string cookie = "Cookie: " + session_cookie() + "\r\n";
  std::vector<int> announced;
  for (int i = 0; i < 5; ++i) {
    announced.push_back(raw_connect(host_->port()));
    ASSERT_TRUE(raw_send(announced.back(),
                         "POST /__cmd/echo HTTP/1.1\r\n" + host_header() + cookie +
                             "Content-Type: application/json\r\nContent-Length: 52428800\r\n\r\n"));
  }
  auto call = [&](std::size_t size) {
    const int fd = raw_connect(host_->port());
    const std::string body = "{\"x\":\"" + std::string(size, 'b') + "\"}";
    raw_send(fd, request("POST", "/__cmd/echo", body, cookie));
    const std::string answer = raw_read(fd, 10s, whole_answer);
    ::close(fd);
    return answer.substr(0, 12) + " " + answer.substr(answer.find("\r\n\r\n") + 4, 60);
  };
  // The five are taken once an echo behind them is answered.
  EXPECT_EQ(call(10).substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(call(5u << 20).substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(call(7u << 20), "HTTP/1.1 413 {\"err\":\"请求过大 / Request too large\"}");
  ::close(announced.back());
  announced.pop_back();
  // Its bytes come back once the host sees it gone.
  std::string answer;
  for (int i = 0; i < 20 && answer.rfind("HTTP/1.1 200", 0) != 0; ++i) answer = call(7u << 20);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  for (int fd : announced) ::close(fd);
}

// A host that ends while a body is still coming frees the session reading it, so its connection
// closes: the read's handlers held the session, and they went with the loop while it stayed.
TEST_F(HostileClientTest, AHostEndedDuringABodyLetsItsConnectionGo) {
  const std::string cookie = "Cookie: " + session_cookie() + "\r\n";
  const int fd = raw_connect(host_->port());
  ASSERT_TRUE(raw_send(fd, "POST /__cmd/echo HTTP/1.1\r\n" + host_header() + cookie +
                               "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  // Its header has been read once an echo behind it is answered.
  const int behind = raw_connect(host_->port());
  raw_send(behind, request("POST", "/__cmd/echo", "{}", cookie));
  EXPECT_EQ(raw_read(behind, 10s, whole_answer).substr(0, 12), "HTTP/1.1 200");
  ::close(behind);
  host_->exit(0);
  loop_.join();
  host_.reset();
  EXPECT_EQ(raw_read(fd, 10s, nullptr), "");
  ::close(fd);
}

class LingerWebHostTest : public HostileClientTest {
 protected:
  // Longer than the test takes, so that every refused connection is still
  // lingering when it counts.
  LingerWebHostTest() { options_.limits.linger = 20s; }
};

// Fifteen hundred connections without the session, each refused and left
// open by its client, so that the host lingers on it: they count among the
// waiting connections, whose cap ends the oldest, and hold small buffers,
// so the process grows by little.
TEST_F(LingerWebHostTest, RefusedConnectionsThatLingerAreCappedAndHoldLittle) {
  std::vector<int> fds;
  const std::size_t before = resident_bytes();
  for (int i = 0; i < 1500; ++i) {
    fds.push_back(raw_connect(host_->port()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(raw_send(fds.back(), request("GET", "/")));
  }
  std::size_t refused = 0;
  for (int fd : fds)
    refused += raw_read(fd, 5s, whole_answer).rfind("HTTP/1.1 403", 0) == 0 ? 1 : 0;
  const std::size_t grown = grown_since(before);
  EXPECT_EQ(refused, fds.size());
  EXPECT_LT(grown, 48u << 20);
  RecordProperty("grown by 1500 lingering connections", std::to_string(grown));
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(command_json("echo")["ok"]["window"], "main");
}

// A command that never answers is answered for at its deadline, so its
// connection is free; its seat stays until the command is over, as the
// service it waits on is still busy.
TEST_F(DeadlinesWebHostTest, ACommandThatNeverAnswersFreesItsConnectionButKeepsItsSeat) {
  const std::string too_slow = R"({"err":"命令长时间没有答复，已停止等待"})";
  session_cookie();  // traded once, before the callers share it
  std::vector<std::thread> callers;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      auto res = command("held", "{}");
      answers[i] = res ? res->body : "no answer";
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), too_slow), 8);
  ASSERT_TRUE(wait_held(8));
  EXPECT_EQ(command("held", "{}")->body, kTooManyWaiting) << "the seats are still held";
  answer_held();  // too late to be heard, but the seats come back
  EXPECT_EQ(command("held", "{}")->body, too_slow);
  answer_held();
}

// The answer to each numbered call on `socket`, until `count` have come, a
// close frame or nothing more: each number with how often it was answered.
std::map<std::string, int> answers_by_number(SocketClient& socket, std::size_t count) {
  std::map<std::string, int> got;
  for (std::size_t n = 0; n < count; ++n) {
    auto [opcode, payload] = socket.receive();
    if (opcode != 1) break;
    ++got[payload.substr(0, payload.find('\n'))];
  }
  return got;
}

// A command socket client that sends calls and never reads its answers is
// no longer read once they pile up, and is kept: when it reads at last,
// every call it sent has its one answer and the socket takes calls again.
// The process grows by little, and the host answers as soon as it goes.
TEST_F(HostileClientTest, ASocketClientThatNeverReadsIsStoppedNotBuffered) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(host_->port());
  const std::string own = "127.0.0.1:" + std::to_string(host_->socket_port());
  const std::size_t before = resident_bytes();
  {
    SocketClient socket(host_->socket_port(), 4096);
    ASSERT_EQ(socket.handshake(own, origin, session_cookie()), "HTTP/1.1 101 Switching Protocols");
    timeval wait{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    const std::string args = "\necho\n{\"text\":\"" + std::string(30000, 'a') + "\"}";
    std::size_t sent = 0;
    // Until the host stops taking them (a second without room), or 20,000.
    while (sent < 20000 && socket.send_raw(SocketClient::frame(std::to_string(sent) + args)))
      ++sent;
    EXPECT_LT(sent, 20000u) << "the host stopped reading";
    const std::size_t grown = grown_since(before);
    EXPECT_LT(grown, 256u << 20) << sent << " calls sent";
    // Reading at last, with room to read fast.
    int room = 1 << 20;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    // A call cut off by the send timeout stays unfinished: not one to count.
    const std::map<std::string, int> got = answers_by_number(socket, sent);
    EXPECT_EQ(got.size(), sent) << "every call was answered, none lost to a reset";
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& n) { return n.second != 1; }),
              0);
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(command_json("echo")["ok"]["window"], "main");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

class SocketKeptAnswersWebHostTest : public HostileClientTest {
 protected:
  SocketKeptAnswersWebHostTest() { options_.socket_kept_bytes = 6u << 20; }
};

// Reading pauses, but the calls already in flight still answer, and answers
// can be large: a client that takes none is closed once they pass what a
// socket keeps (a close frame, between the fragments of the answer being
// written), so eight answers of 4 MiB are not all held for it.
TEST_F(SocketKeptAnswersWebHostTest, AnswersPastWhatASocketKeepsCloseIt) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(host_->port());
  SocketClient socket(host_->socket_port(), 4096);
  ASSERT_EQ(socket.handshake("127.0.0.1:" + std::to_string(host_->socket_port()), origin,
                             session_cookie()),
            "HTTP/1.1 101 Switching Protocols");
  std::string frames;
  for (int i = 0; i < 8; ++i) frames += SocketClient::frame(std::to_string(i) + "\nheld\n{}");
  ASSERT_TRUE(socket.send_raw(frames));
  ASSERT_TRUE(wait_held(8));
  {
    std::lock_guard lk(held_mu_);
    for (auto& reply : held_) reply.ok("\"" + std::string(4u << 20, 'a') + "\"");
    held_.clear();
  }
  int room = 1 << 20;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  std::size_t answers = 0;
  auto [opcode, payload] = socket.receive();
  while (opcode == 1 && ++answers < 8) std::tie(opcode, payload) = socket.receive();
  EXPECT_LT(answers, 8u);
  EXPECT_EQ(opcode, 8) << answers << " answers, then no close frame";
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
            1008);
  EXPECT_EQ(command_json("echo")["ok"]["window"], "main");
}

// Calls sent in one burst, more than the socket keeps in flight, each get
// their answer: the socket pauses its reading and resumes, round after
// round, and one slow command with others queued behind it loses none.
TEST_F(HostileClientTest, BurstsOfCallsOnOneSocketLoseNone) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(host_->port());
  SocketClient socket(host_->socket_port());
  ASSERT_EQ(socket.handshake("127.0.0.1:" + std::to_string(host_->socket_port()), origin,
                             session_cookie()),
            "HTTP/1.1 101 Switching Protocols");
  std::size_t next = 0;
  auto burst = [&](const char* name, std::size_t count) {
    std::string frames;
    for (std::size_t i = 0; i < count; ++i)
      frames += SocketClient::frame(std::to_string(next++) + "\n" + name + "\n{}");
    return socket.send_raw(frames);
  };
  for (int round = 0; round < 8; ++round) {
    for (std::size_t count : {60, 64, 65, 100, 200}) {
      SCOPED_TRACE(std::to_string(count) + " calls, round " + std::to_string(round));
      ASSERT_TRUE(burst("echo", count));
      ASSERT_EQ(answers_by_number(socket, count).size(), count);
    }
  }
  // Held calls take their command's waiting seats; the rest wait unread
  // until those are answered, a few at a time.
  ASSERT_TRUE(burst("held", 100));
  std::size_t answered = 0;
  while (answered < 100) {
    ASSERT_TRUE(wait_held(1));
    std::lock_guard lk(held_mu_);
    EXPECT_LE(held_.size(), 8u) << "one command's share of the seats";
    answered += held_.size();
    for (auto& reply : held_) reply.ok("1");
    held_.clear();
  }
  EXPECT_EQ(answers_by_number(socket, 100).size(), 100u);
}

// Past sixteen open command sockets, the oldest is closed with a close
// frame ("going away") to make room: a new page is never refused, and the
// sockets kept still answer.
TEST_F(HostileClientTest, ASeventeenthSocketClosesTheOldestWithACloseFrame) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(host_->port());
  const std::string own = "127.0.0.1:" + std::to_string(host_->socket_port());
  std::vector<std::unique_ptr<SocketClient>> sockets;
  for (int i = 0; i < 17; ++i) {
    sockets.push_back(std::make_unique<SocketClient>(host_->socket_port()));
    ASSERT_EQ(sockets.back()->handshake(own, origin, session_cookie()),
              "HTTP/1.1 101 Switching Protocols");
  }
  auto [opcode, payload] = sockets.front()->receive();
  EXPECT_EQ(opcode, 8);
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
            1001);
  for (std::size_t i : {std::size_t{1}, std::size_t{16}}) {
    sockets[i]->send_text("5\necho\n{}");
    EXPECT_EQ(sockets[i]->receive_text(), "5\n{\"ok\":{\"args\":{},\"window\":\"main\"}}");
  }
}

// A frame over the socket's message cap is refused (close 1009) before it is
// read; a message whose fragments stop coming is closed at its deadline.
TEST_F(HostileClientTest, OversizedOrUnfinishedSocketMessagesAreClosed) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(host_->port());
  const std::string own = "127.0.0.1:" + std::to_string(host_->socket_port());
  {
    SocketClient socket(host_->socket_port());
    ASSERT_EQ(socket.handshake(own, origin, session_cookie()), "HTTP/1.1 101 Switching Protocols");
    // A final text frame declaring 16 MiB, its payload never sent.
    std::string frame = "\x81";
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((std::uint64_t{16} << 20) >> shift & 0xff);
    frame.append(4, '\0');
    ASSERT_TRUE(socket.send_raw(frame));
    const std::string close =
        raw_read(socket.fd(), 5s, [](const std::string& got) { return got.size() >= 4; });
    ASSERT_GE(close.size(), 4u) << close;
    EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
    EXPECT_EQ((static_cast<unsigned char>(close[2]) << 8) | static_cast<unsigned char>(close[3]),
              1009);
  }
  std::vector<std::unique_ptr<SocketClient>> unfinished;
  const std::size_t before = resident_bytes();
  for (int i = 0; i < 10; ++i) {
    unfinished.push_back(std::make_unique<SocketClient>(host_->socket_port()));
    ASSERT_EQ(unfinished.back()->handshake(own, origin, session_cookie()),
              "HTTP/1.1 101 Switching Protocols");
    // The first fragment of a message (FIN clear), and nothing after it.
    const std::string part(60000, 'a');
    std::string frame = "\x01";
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(part.size() >> 8);
    frame += static_cast<char>(part.size() & 0xff);
    frame.append(4, '\0');
    ASSERT_TRUE(unfinished.back()->send_raw(frame + part));
  }
  for (auto& socket : unfinished) {
    const std::string got = raw_read(socket->fd(), 10s);
    EXPECT_EQ(got.find("(open)"), std::string::npos) << "closed at the fragments' deadline";
  }
  EXPECT_LT(grown_since(before), 128u << 20);
}

// Another process holds 1,200 idle connections while this one may open only
// a little more than it has open: the host ends idle ones to make room and
// pauses instead of spinning, and the page and a command still answer.
TEST_F(HostileClientTest, IdleConnectionsPastTheDescriptorLimitLeaveThePageAnswering) {
  const std::string cookie = session_cookie();
  const std::string port = std::to_string(host_->port());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only: this copy of a threaded process may not allocate. It must not outlive
    // the test however that ends: paused with the test's output open, it kept the runner waiting.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    rlimit more{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &more);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(host_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // Every way out of the test, a failed assertion's included, ends the copy.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  // Sockets for the probes, made while descriptors are still to be had.
  int probes[2] = {::socket(AF_INET, SOCK_STREAM, 0), ::socket(AF_INET, SOCK_STREAM, 0)};
  rlimit kept{};
  ::getrlimit(RLIMIT_NOFILE, &kept);
  int open_now = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  rlimit tight = kept;
  tight.rlim_cur = static_cast<rlim_t>(open_now + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct LimitBack {
    rlimit kept;
    ~LimitBack() { ::setrlimit(RLIMIT_NOFILE, &kept); }
  } limit_back{kept};
  char byte;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  const auto began = std::chrono::steady_clock::now();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(host_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string requests[2] = {
      with_session(cookie, port, "GET / HTTP/1.1", ""),
      with_session(cookie, port, "POST /__cmd/echo HTTP/1.1", "Content-Length: 2\r\n") + "{}"};
  // No SCOPED_TRACE here: building its message runs the undefined-behaviour checker's type
  // check, which needs a pipe of its own and, with no descriptor left, reports a false fault.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::connect(probes[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << i;
    ASSERT_TRUE(raw_send(probes[i], requests[i])) << i;
    const std::string answer = raw_read(probes[i], 2s, whole_answer);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << answer;
    ::close(probes[i]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  ::close(ready[0]);
}

// SIGTERM ends the loop as the page's close does, and the files of the
// offers still open go with the host.
TEST_F(HostileClientTest, ASignalEndsTheHostAndLeavesNoOfferedFile) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "tessaloom-export-1-a.tlbackup";
  std::ofstream(file) << "archive";
  ASSERT_TRUE(host_->offer_download(file, "b.tlbackup", true).ok());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  loop_.join();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  loop_ = std::thread([] {});  // for TearDown
}

}  // namespace
}  // namespace shell_web_host_test
