#include "shell/web/web_host.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/util/atomic_file.h"
#include "core/util/util.h"
#include "shell/detail.h"
#include "shell/web/downloads.h"
#include "shell/web/request_gate.h"
#include "shell/web/socket.h"
#include "shell/web/uploads.h"
#include "shell/web/waiting_calls.h"

namespace shell::web {
namespace {

constexpr std::string_view kCookieName = "tl_session";
constexpr std::string_view kCmdPrefix = "/__cmd/";
// The server's threads; how many of them calls waiting on one resource may
// hold, and how many all waiting calls together, the rest kept for the page,
// its assets and every quick answer.
constexpr int kServerThreads = 32;
constexpr std::size_t kWaitingPerResource = kServerThreads / 4;
constexpr std::size_t kWaitingInTotal = kServerThreads - 6;
constexpr const char* kTooManyWaiting =
    "同一命令等待中的请求太多，请稍后再试 / Too many waiting calls of one command";
constexpr std::string_view kSchemePrefix = "/__scheme/";
constexpr std::string_view kDownloadPrefix = "/__download/";
// What one request body may hold in memory; bytes calls beyond it go to a file.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// An upload must leave this much free on the disk that takes it.
constexpr std::uint64_t kKeepFreeBytes = 64ull << 20;
constexpr auto kDownloadLapse = std::chrono::minutes(10);
// How long one read or write of a request's body or answer may wait.
constexpr std::chrono::milliseconds kIoTimeout{5000};
// Scheme answers may carry remote bytes: never let them run as our page.
constexpr const char* kSchemeCsp =
    "default-src 'none'; img-src data:; media-src data:; style-src 'unsafe-inline'; sandbox";

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part = std::string_view(header).substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

using detail::random_hex;
using util::ascii_iequals;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The target without its "token" query parameter.
std::string without_token(const std::string& target) {
  size_t q = target.find('?');
  if (q == std::string::npos) return target;
  std::string out = target.substr(0, q);
  std::string kept;
  size_t pos = q + 1;
  while (pos <= target.size()) {
    size_t end = target.find('&', pos);
    if (end == std::string::npos) end = target.size();
    std::string pair = target.substr(pos, end - pos);
    if (!pair.empty() && !starts_with(pair, "token=") && pair != "token") {
      kept += kept.empty() ? "" : "&";
      kept += pair;
    }
    pos = end + 1;
  }
  if (!kept.empty()) out += "?" + kept;
  return out.empty() ? "/" : out;
}

struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // Guarded by mu
  bool closed = false;            // Guarded by mu
};

class WebWindow;

// The declared length of a request's body; none when it comes chunked.
std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
}

// A request body read into memory, at most `max` bytes; false when it
// declares or holds more, whose rest is left unread (the answer then closes
// the connection).
bool read_bounded(const httplib::Request& req, const httplib::ContentReader& reader,
                  std::string& out, std::size_t max) {
  if (declared_length(req).value_or(0) > max) return false;
  bool over = false;
  reader([&](const char* data, std::size_t len) {
    over = out.size() + len > max;
    if (over) return false;
    out.append(data, len);
    return true;
  });
  if (over) out.clear();
  return !over;
}

void refuse_body(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  // The rest of the body stays unread: the connection cannot carry another
  // request.
  res.set_header("Connection", "close");
  res.set_content("{\"err\":" + detail::json_string(text) + "}", "application/json");
}

// The library's request handling over connections the gate brings: it has
// no bound of its own on a request's header block or the time it takes.
class GatedServer final : public httplib::Server {
 public:
  // The library takes an invalid listening socket for a server shutting down
  // and then ends every streamed answer: it holds a placeholder meanwhile.
  GatedServer() : placeholder_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    svr_sock_ = placeholder_;
  }
  ~GatedServer() override {
    shut();
    if (placeholder_ >= 0) ::close(placeholder_);
  }
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;
  // Streamed answers end at their next piece.
  void shut() { svr_sock_ = INVALID_SOCKET; }

  // Answers the request whose header block `stream` holds. False when the
  // connection can carry no other.
  bool serve(GateStream& stream) {
    bool closed = false;
    const bool ok = process_request(stream, false, closed, [](httplib::Request&) {});
    return ok && !closed;
  }

 private:
  int placeholder_;
};

// Whether the answer just written asked for the connection to close; the
// library's logger notes it on the thread that served the request.
thread_local bool closing_answer = false;

}  // namespace

struct WebHost::Impl {
  WebHost& self;
  AppSpec app_spec;
  Options options;
  GatedServer server;
  std::unique_ptr<httplib::ThreadPool> workers;
  std::unique_ptr<RequestGate> gate;
  int port = 0;

  // Constant after construction
  std::string token = random_hex(32);
  std::atomic<bool> token_spent{false};
  std::string session;
  std::string csp;

  std::mutex loop_mu;
  std::condition_variable loop_cv;
  std::deque<std::function<void()>> tasks;  // Guarded by loop_mu
  bool exiting = false;                     // Guarded by loop_mu
  int exit_code = 0;                        // Guarded by loop_mu
  bool restart = false;                     // Guarded by loop_mu

  mutable std::mutex state_mu;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;  // Guarded by state_mu
  std::vector<std::string> window_log;                                     // Guarded by state_mu
  bool url_printed = false;                                                // Guarded by state_mu

  std::mutex subs_mu;
  std::list<std::shared_ptr<Subscriber>> subs;  // Guarded by subs_mu
  std::atomic<bool> stopping{false};

  // HTTP calls waiting for their answer: each holds one of the server's
  // threads, so one slow service may hold only part of them and the others
  // stay free for every other request.
  WaitingCalls waiting{kWaitingPerResource, kWaitingInTotal};
  std::unique_ptr<Uploads> uploads;  // when there is an upload directory

  // The page's commands go here once it has opened it; 0 when it is not up.
  std::unique_ptr<CommandSocket> socket;
  std::atomic<int> socket_port{0};

  Downloads downloads{kDownloadLapse};

  Impl(WebHost& host, AppSpec s, Options o) : self(host), app_spec(std::move(s)), options(o) {
    // A restarted program takes its predecessor's session, so the open page
    // stays signed in; anything else that is not one of ours starts anew.
    const bool kept = options.session.size() == 64 &&
                      options.session.find_first_not_of("0123456789abcdef") == std::string::npos;
    session = kept ? options.session : random_hex(32);
    options.session.clear();
  }

  std::string host_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void log(const std::string& label, std::string_view op) {
    std::lock_guard lock(state_mu);
    window_log.push_back(label + ":" + std::string(op));
  }

  void broadcast(std::string message) {
    std::lock_guard lock(subs_mu);
    for (auto& sub : subs) {
      std::lock_guard sub_lock(sub->mu);
      sub->queue.push_back(message);
      sub->cv.notify_one();
    }
  }

  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    // The page is on this machine: compressing buys nothing, and the library
    // would brotli every reply at its slowest level. It compresses only what
    // the request accepts, so the header goes before any handler runs (the
    // request object is the server's own, not a constant).
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // A download goes out whole: a part delivered would not tell whether the
    // browser has the file.
    if (starts_with(req.path, kDownloadPrefix)) const_cast<httplib::Request&>(req).ranges.clear();
    auto refuse = [&res] {
      res.status = 403;
      // A body, if any, stays unread: the connection cannot carry another request.
      res.set_header("Connection", "close");
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    };
    // A lapsed offer's file goes with the next request, not only the next offer.
    downloads.sweep();
    if (!host_allowed(req)) return refuse();
    if (req.has_param("token")) {
      if (req.method != "GET" || !same_secret(req.get_param_value("token"), token)) return refuse();
      // The token works once: the printed address may linger in a history
      // list or a terminal scroll-back where others can read it.
      if (token_spent.exchange(true)) return refuse();
      res.status = 303;
      res.set_header("Location", without_token(req.target));
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + session +
                                       "; HttpOnly; SameSite=Strict; Path=/");
      res.set_header("Cache-Control", "no-store");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!same_secret(cookie_value(req.get_header_value("Cookie"), kCookieName), session))
      return refuse();
    if (req.method != "GET" && req.method != "HEAD" && req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + req.get_header_value("Host"))
      return refuse();
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    std::optional<Asset> asset = app_spec.assets ? app_spec.assets->get(path) : std::nullopt;
    std::optional<std::string> bytes = asset ? asset_bytes(*asset) : std::nullopt;
    if (!bytes) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Security-Policy", csp);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(*bytes, asset->mime);
  }

  // What the call of `name` waits on; none when there is no such command.
  std::optional<std::string> waits_on(const std::string& name) const {
    std::optional<CommandTraits> traits = CommandTraits{};
    if (!starts_with(name, "shell:") && app_spec.commands) traits = app_spec.commands(name);
    if (!traits) return std::nullopt;
    return traits->waits_on.empty() ? name : traits->waits_on;
  }

  void serve_command(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
    std::string name = req.path.substr(kCmdPrefix.size());
    res.set_header("Cache-Control", "no-store");
    // Everything that can refuse the call is looked at before its body.
    const std::optional<std::string> resource = waits_on(name);
    if (!resource) return refuse_body(res, 200, "Command " + name + " not found");
    const bool bytes =
        starts_with(req.get_header_value("Content-Type"), "application/octet-stream");
    if (bytes && req.has_header("X-Tl-Args")) {
      const auto args = nlohmann::json::parse(req.get_header_value("X-Tl-Args"), nullptr, false);
      if (args.is_discarded() || !args.is_object())
        return refuse_body(
            res, 200,
            "invalid args `X-Tl-Args` for command `" + name + "`: expected a JSON object");
    }
    std::optional<WaitingCalls::Seat> seat = waiting.take(*resource);
    if (!seat) return refuse_body(res, 200, kTooManyWaiting);
    Payload payload;
    Uploads::File upload;  // outlives the wait for the answer below
    if (bytes) {
      payload.kind = Payload::Kind::Bytes;
      payload.args = req.get_header_value("X-Tl-Args");
      if (uploads) {
        Uploads::Received received = uploads->receive(
            declared_length(req), [&](const BodySink& sink) { return reader(sink); });
        if (received.refusal)
          return refuse_body(res, received.refusal->status, received.refusal->text);
        upload.path = std::exchange(received.file.path, {});
        payload.file = upload.path;
      } else if (!read_bounded(req, reader, payload.data, kMaxBodyBytes)) {
        return refuse_body(res, 413, "上传的文件过大 / Upload too large");
      }
    } else {
      if (!read_bounded(req, reader, payload.data, kMaxBodyBytes))
        return refuse_body(res, 413, "请求过大 / Request too large");
      if (payload.data.empty()) payload.data = "{}";
    }
    std::string label =
        req.has_header("X-Tl-Window") ? req.get_header_value("X-Tl-Window") : "main";

    struct Answer {
      bool ok;
      std::string json;
      std::string timing;
    };
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    Call call{name, std::move(payload), std::move(label),
              detail::make_reply(name, [answer](bool ok, std::string json,
                                                const detail::Stages& stages) {
                answer->set_value(
                    {ok, std::move(json), stages.empty() ? "" : detail::server_timing(stages)});
              })};
    self.post([this, call = std::move(call)]() mutable {
      detail::dispatch(self, app_spec, std::move(call));
    });
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (stopping) {
        res.status = 503;
        res.set_content("shutting down", "text/plain; charset=utf-8");
        return;
      }
    }
    auto [ok, json, timing] = future.get();
    res.set_header("Cache-Control", "no-store");
    if (!timing.empty()) {
      res.set_header("Server-Timing", timing);
      answered_at = std::chrono::steady_clock::now();
      answered_command = name;
    }
    res.set_content(std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}", "application/json");
  }

  // Bench only: the library calls its logger on the thread that ran the
  // handler, once the response is written.
  static inline thread_local std::chrono::steady_clock::time_point answered_at{};
  static inline thread_local std::string answered_command;
  static void note_written(const httplib::Request&, const httplib::Response& res) {
    closing_answer = res.get_header_value("Connection") == "close";
    if (answered_command.empty()) return;
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - answered_at)
                          .count();
    detail::keep_stages(answered_command, {{"write", ms}});
    answered_command.clear();
  }

  // Only our own page may open the socket: a WebSocket has no same-origin
  // rule, and the cookie goes along from any page of this host name.
  bool socket_admits(const std::string& host, const std::string& origin,
                     const std::string& cookie) const {
    const std::string page = ":" + std::to_string(port);
    const std::string own = ":" + std::to_string(socket_port);
    return (host == "127.0.0.1" + own || host == "localhost" + own) &&
           (origin == "http://127.0.0.1" + page || origin == "http://localhost" + page) &&
           same_secret(cookie_value(cookie, kCookieName), session);
  }

  // One call on the socket: "{id}\n{name}\n{JSON arguments}", answered with
  // "{id}\n{envelope}". Bytes arguments keep to the HTTP path.
  void socket_message(std::string text, CommandSocket::Send send) {
    const size_t first = text.find('\n');
    const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos || first == 0 || first > 16 ||
        text.find_first_not_of("0123456789") < first)
      return;  // not one of our page's calls: nothing to answer
    std::string id = text.substr(0, first);
    std::string name = text.substr(first + 1, second - first - 1);
    Payload payload;
    payload.data = second + 1 == text.size() ? "{}" : text.substr(second + 1);
    Call call{name, std::move(payload), "main",
              detail::make_reply(name, [id, send = std::move(send)](
                                           bool ok, std::string json, const detail::Stages&) {
                send(id + (ok ? "\n{\"ok\":" : "\n{\"err\":") + json + "}");
              })};
    self.post([this, call = std::move(call)]() mutable {
      detail::dispatch(self, app_spec, std::move(call));
    });
  }

  void serve_scheme(const httplib::Request& req, httplib::Response& res, std::string body = {}) {
    std::string rest = req.target.substr(kSchemePrefix.size());
    size_t cut = rest.find_first_of("/?");
    std::string name = rest.substr(0, cut);
    rest = cut == std::string::npos ? "/" : rest.substr(cut);
    if (rest.front() == '?') rest.insert(0, "/");
    const SchemeHandler* handler = nullptr;
    for (const auto& [scheme, h] : app_spec.schemes)
      if (scheme == name) handler = &h;
    if (!handler) {
      res.status = 404;
      res.set_content("unknown scheme", "text/plain; charset=utf-8");
      return;
    }
    // Counted in the total only: a page loads its images many at a time.
    std::optional<WaitingCalls::Seat> seat = waiting.take("");
    if (!seat) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content(kTooManyWaiting, "text/plain; charset=utf-8");
      return;
    }
    SchemeRequest request{req.method, name + "://localhost" + rest, {}, std::move(body)};
    for (const auto& [k, v] : req.headers) request.headers.emplace_back(k, v);

    auto answer = std::make_shared<std::promise<SchemeResponse>>();
    auto future = answer->get_future();
    Responder responder =
        detail::make_responder([answer](SchemeResponse r) { answer->set_value(std::move(r)); });
    const SchemeHandler& h = *handler;
    self.post([this, &h, request = std::move(request), responder]() mutable {
      try {
        h(self, std::move(request), responder);
      } catch (const std::exception& e) {
        responder.respond({500, {}, std::string("scheme handler failed: ") + e.what()});
      }
    });
    responder = Responder();
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (stopping) {
        res.status = 503;
        return;
      }
    }
    SchemeResponse r = future.get();
    res.status = r.status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : r.headers) {
      if (ascii_iequals(k, "Content-Type")) {
        type = v;
      } else if (!ascii_iequals(k, "Content-Security-Policy") && !ascii_iequals(k, "X-Content-Type-Options") &&
                 !ascii_iequals(k, "Set-Cookie") &&
                 !(k.size() > 15 &&
                   ascii_iequals(std::string_view(k).substr(0, 15), "Access-Control-"))) {
        // Cross-origin grants mean nothing here: the page and the scheme
        // share one origin, and nobody else may read the answers.
        res.set_header(k, v);
      }
    }
    res.set_header("Content-Security-Policy", kSchemeCsp);
    res.set_content(std::move(r.body), type);
  }

  void serve_events(httplib::Response& res) {
    // The stream holds its thread as long as the page stays open.
    auto seat = waiting.take("/__events");
    if (!seat) {
      res.status = 503;
      res.set_content(kTooManyWaiting, "text/plain; charset=utf-8");
      return;
    }
    auto held = std::make_shared<WaitingCalls::Seat>(std::move(*seat));
    auto sub = std::make_shared<Subscriber>();
    sub->queue.push_back(
        "retry: 1000\ndata: {\"kind\":\"hello\"" +
        (socket_port ? ",\"socket\":" + std::to_string(socket_port) : std::string()) + "}\n\n");
    {
      std::lock_guard lock(subs_mu);
      subs.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lock(sub->mu);
            sub->cv.wait_for(lock, std::chrono::seconds(15),
                             [&] { return !sub->queue.empty() || sub->closed; });
            if (sub->closed) {
              sink.done();
              return true;
            }
            batch.swap(sub->queue);
          }
          if (batch.empty()) batch.push_back(": keep-alive\n\n");
          for (const auto& m : batch)
            if (!sink.write(m.data(), m.size())) return false;
          return true;
        },
        [this, sub, held](bool) mutable {
          held.reset();
          std::lock_guard lock(subs_mu);
          subs.remove(sub);
        });
  }

  // Sends an offered file in pieces straight from the disk, by GET only: the
  // offer is spent by the first transfer that delivers it whole.
  void serve_download(const httplib::Request& req, httplib::Response& res) {
    auto not_found = [&res] {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
    };
    if (req.method != "GET") {
      res.status = 405;
      res.set_header("Allow", "GET");
      return;
    }
    const std::string id(std::string_view(req.path).substr(kDownloadPrefix.size()));
    std::optional<Downloads::Transfer> transfer = downloads.begin(id);
    if (!transfer) return not_found();
    res.set_header("Content-Disposition", content_disposition(transfer->file_name));
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    auto buffer = std::make_shared<std::vector<char>>(1 << 16);
    const int fd = transfer->fd;
    res.set_content_provider(
        static_cast<std::size_t>(transfer->size), "application/octet-stream",
        [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const ssize_t n = ::pread(fd, buffer->data(), std::min(length, buffer->size()),
                                    static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buffer->data(), static_cast<std::size_t>(n));
        },
        [this, fd, id](bool success) {
          ::close(fd);
          downloads.end(id, success);
        });
  }

  void close_subscribers() {
    std::lock_guard lock(subs_mu);
    for (auto& sub : subs) {
      std::lock_guard sub_lock(sub->mu);
      sub->closed = true;
      sub->cv.notify_all();
    }
  }

  // One request on a worker; the connection then goes back to the gate for
  // its next one, or is closed.
  void serve_connection(Connection connection) {
    bool again = false;
    {
      GateStream stream(connection, kIoTimeout, kIoTimeout);
      closing_answer = false;
      again = server.serve(stream) && !closing_answer && !stopping;
      stream.keep_unconsumed();
    }
    if (again) {
      gate->resume(std::move(connection));
    } else {
      gate->close(std::move(connection));
    }
  }

  void install_routes() {
    workers = std::make_unique<httplib::ThreadPool>(kServerThreads);
    gate = std::make_unique<RequestGate>(GateLimits{}, [this](Connection connection) {
      workers->enqueue([this, connection = std::move(connection)]() mutable {
        serve_connection(std::move(connection));
      });
    });
    // What the answers announce; the gate keeps an idle connection as long.
    server.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(GateLimits{}.header_deadline).count());
    server.set_keep_alive_max_count(100000);
    server.set_logger(note_written);
    // Bodies are read by each route under its own bound (kMaxBodyBytes in
    // memory, max_upload_bytes to a file); routes that take none refuse them
    // unread.
    server.set_payload_max_length(std::max<std::uint64_t>(options.max_upload_bytes, kMaxBodyBytes));
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
    server.Get("/__events",
               [this](const httplib::Request&, httplib::Response& res) { serve_events(res); });
    server.Post(std::string(kCmdPrefix) + ".+",
                [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { serve_command(req, res, reader); });
    server.Get(
        std::string(kDownloadPrefix) + "[0-9a-f]+",
        [this](const httplib::Request& req, httplib::Response& res) { serve_download(req, res); });
    auto scheme = [this](const httplib::Request& req, httplib::Response& res) {
      serve_scheme(req, res);
    };
    auto scheme_with_body = [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      std::string body;
      if (!read_bounded(req, reader, body, kMaxBodyBytes))
        return refuse_body(res, 413, "请求过大 / Request too large");
      serve_scheme(req, res, std::move(body));
    };
    std::string scheme_pattern = std::string(kSchemePrefix) + ".*";
    server.Get(scheme_pattern, scheme);
    server.Post(scheme_pattern, scheme_with_body);
    server.Put(scheme_pattern, scheme_with_body);
    server.Delete(scheme_pattern, scheme_with_body);
    server.Patch(scheme_pattern, scheme_with_body);
    server.Options(scheme_pattern, scheme);
    auto no_body = [](const httplib::Request&, httplib::Response& res,
                      const httplib::ContentReader&) {
      res.status = 404;
      res.set_header("Connection", "close");
      res.set_content("not found", "text/plain; charset=utf-8");
    };
    server.Post(".*", no_body);
    server.Put(".*", no_body);
    server.Delete(".*", no_body);
    server.Patch(".*", no_body);
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve_asset(req, res);
    });
  }
};

namespace {

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(WebHost::Impl& impl, WindowConfig config)
      : impl_(impl),
        config_(std::move(config)),
        visible_(config_.visible),
        maximized_(config_.maximized) {}

  const std::string& label() const override { return config_.label; }
  Result<void> show() override { return set(visible_, true, "show"); }
  Result<void> hide() override { return set(visible_, false, "hide"); }
  Result<void> minimize() override { return set(minimized_, true, "minimize"); }
  Result<void> unminimize() override { return set(minimized_, false, "unminimize"); }
  Result<void> maximize() override { return set(maximized_, true, "maximize"); }
  Result<void> unmaximize() override { return set(maximized_, false, "unmaximize"); }
  Result<void> toggle_maximize() override {
    std::lock_guard lock(mu_);
    maximized_ = !maximized_;
    impl_.log(config_.label, "toggle_maximize");
    return error::ok();
  }
  Result<void> set_fullscreen(bool on) override {
    return set(fullscreen_, on, on ? "fullscreen" : "unfullscreen");
  }
  Result<void> focus() override {
    impl_.log(config_.label, "focus");
    return error::ok();
  }
  Result<void> set_icon_png(std::string_view png) override {
    if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
      return Error::io("the icon is not a PNG image");
    impl_.log(config_.label, "set_icon");
    return error::ok();
  }
  Result<void> close() override;
  Result<void> start_dragging() override {
    impl_.log(config_.label, "start_dragging");
    return error::ok();
  }
  Result<bool> is_visible() override { return get(visible_); }
  Result<bool> is_minimized() override { return get(minimized_); }
  Result<bool> is_maximized() override { return get(maximized_); }
  void eval(std::string) override {}

 private:
  Result<void> set(bool& field, bool value, std::string_view op) {
    std::lock_guard lock(mu_);
    field = value;
    impl_.log(config_.label, op);
    return error::ok();
  }
  Result<bool> get(const bool& field) {
    std::lock_guard lock(mu_);
    return field;
  }

  WebHost::Impl& impl_;
  const WindowConfig config_;
  std::mutex mu_;
  bool visible_;             // Guarded by mu_
  bool minimized_ = false;   // Guarded by mu_
  bool maximized_;           // Guarded by mu_
  bool fullscreen_ = false;  // Guarded by mu_
};

Result<void> WebWindow::close() {
  impl_.log(config_.label, "close");
  auto self = shared_from_this();
  impl_.self.post([self, &impl = impl_] {
    WindowEvent requested{WindowEventKind::CloseRequested};
    if (impl.app_spec.on_window_event) impl.app_spec.on_window_event(impl.self, *self, requested);
    if (requested.close_prevented()) return;
    bool last = false;
    {
      std::lock_guard lock(impl.state_mu);
      impl.windows.erase(self->label());
      last = impl.windows.empty();
    }
    WindowEvent destroyed{WindowEventKind::Destroyed};
    if (impl.app_spec.on_window_event) impl.app_spec.on_window_event(impl.self, *self, destroyed);
    impl.broadcast("data: {\"kind\":\"window-closed\",\"label\":" +
                   detail::json_string(self->label()) + "}\n\n");
    if (last) impl.self.exit(0);
  });
  return error::ok();
}

// The port a file keeps, or 0 when it keeps none that could be ours.
int remembered_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  long port = 0;
  if (!(in >> port) || port < 1024 || port > 65535) return 0;
  return static_cast<int>(port);
}

}  // namespace

WebHost::WebHost(AppSpec app_spec, Options options)
    : impl_(std::make_unique<Impl>(*this, std::move(app_spec), options)) {}

WebHost::~WebHost() {
  impl_->stopping = true;
  impl_->socket.reset();
  impl_->close_subscribers();
  impl_->server.shut();
  if (impl_->gate) impl_->gate->stop();
  if (impl_->workers) impl_->workers->shutdown();
}

Result<void> WebHost::start() {
  if (!impl_->options.upload_dir.empty()) {
    impl_->uploads = std::make_unique<Uploads>(impl_->options.upload_dir,
                                               impl_->options.max_upload_bytes, kKeepFreeBytes);
    impl_->uploads->remove_stale();
  }
  impl_->install_routes();
  int port = 0;
  if (impl_->options.port == 0 && !impl_->options.port_file.empty()) {
    const int last = remembered_port(impl_->options.port_file);
    if (last > 0) port = impl_->gate->bind(last);
  }
  if (port == 0) port = impl_->gate->bind(impl_->options.port);
  if (port == 0)
    return Error::io("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port));
  impl_->port = port;
  // Browser tests that watch or stand in for commands as HTTP requests
  // keep the page's calls on that path.
  const char* over_http = std::getenv("TESSALOOM_TEST_COMMANDS_OVER_HTTP");
  if (!over_http || std::string_view(over_http) != "1") {
  impl_->socket = std::make_unique<CommandSocket>(
      [impl = impl_.get()](const std::string& host, const std::string& origin,
                           const std::string& cookie) {
        return impl->socket_admits(host, origin, cookie);
      },
      [impl = impl_.get()](std::string text, CommandSocket::Send send) {
        impl->socket_message(std::move(text), std::move(send));
      },
      64u << 20);
  impl_->socket_port = impl_->socket->start();
  }
  const int socket_port = impl_->socket_port;

  // Everything is one origin here: the schemes live under path prefixes and
  // commands go to our own paths, so those sources fold into 'self'.
  std::set<std::string> schemes;
  for (const auto& [name, handler] : impl_->app_spec.schemes) schemes.insert(name);
  impl_->csp = detail::adapt_csp(impl_->app_spec.csp, [&](std::string_view source) {
    std::string s(source);
    if (s == "ipc:" && socket_port)
      return std::vector<std::string>{"'self'", "ws://127.0.0.1:" + std::to_string(socket_port),
                                      "ws://localhost:" + std::to_string(socket_port)};
    if (s == "ipc:" || s == "http://ipc.localhost") return std::vector<std::string>{"'self'"};
    if (!s.empty() && s.back() == ':' && schemes.count(s.substr(0, s.size() - 1)))
      return std::vector<std::string>{"'self'"};
    for (const auto& name : schemes)
      if (s == "http://" + name + ".localhost") return std::vector<std::string>{"'self'"};
    return std::vector<std::string>{s};
  });
  impl_->gate->start();
  return error::ok();
}

int WebHost::run() {
  if (impl_->app_spec.setup) {
    std::optional<std::string> failure;
    try {
      failure = impl_->app_spec.setup(*this);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      std::fprintf(stderr, "setup failed: %s\n", failure->c_str());
      impl_->stopping = true;
      return 101;
    }
  }
  // After set-up, which makes the data directory on a first start.
  if (impl_->options.port == 0 && !impl_->options.port_file.empty()) {
    const std::string text = std::to_string(impl_->port) + "\n";
    if (auto kept = util::atomic_file::write(
            impl_->options.port_file,
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        !kept.ok())
      std::fprintf(stderr, "web host: cannot keep the port: %s\n", kept.error().text().c_str());
  }
  std::unique_lock lock(impl_->loop_mu);
  while (!impl_->exiting) {
    if (impl_->tasks.empty()) {
      impl_->loop_cv.wait(lock);
      continue;
    }
    auto task = std::move(impl_->tasks.front());
    impl_->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    }
    task = nullptr;
    lock.lock();
  }
  // Dropping the queued calls answers each with its dropped-reply error.
  std::deque<std::function<void()>> dropped;
  dropped.swap(impl_->tasks);
  int code = impl_->exit_code;
  lock.unlock();
  dropped.clear();
  impl_->stopping = true;
  impl_->socket.reset();
  impl_->close_subscribers();
  impl_->server.shut();
  impl_->gate->stop();
  return code;
}

bool WebHost::restart_requested() const {
  std::lock_guard lock(impl_->loop_mu);
  return impl_->restart;
}

std::string WebHost::secret_url() const { return origin() + "/?token=" + impl_->token; }
std::string WebHost::origin() const { return impl_->host_origin(); }
int WebHost::port() const { return impl_->port; }
int WebHost::socket_port() const { return impl_->socket_port; }

std::vector<std::string> WebHost::window_log() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->window_log;
}

std::shared_ptr<Window> WebHost::window(std::string_view label) {
  std::lock_guard lock(impl_->state_mu);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

Result<void> WebHost::create_window(const WindowConfig& config) {
  bool print = false;
  {
    std::lock_guard lock(impl_->state_mu);
    if (impl_->windows.count(config.label))
      return Error::io("a window labelled " + config.label + " already exists");
    impl_->windows.emplace(config.label, std::make_shared<WebWindow>(*impl_, config));
    print = impl_->options.print_url && !impl_->url_printed;
    impl_->url_printed = true;
  }
  if (print) {
    std::printf("%s\n", secret_url().c_str());
    std::fflush(stdout);
  }
  return error::ok();
}

Result<void> WebHost::create_tray(TrayConfig) {
  // Nothing could bring a hidden window back: a close must stay a close.
  return Error::io("a browser page has no system tray");
}

bool WebHost::has_tray(std::string_view) { return false; }

void WebHost::emit(std::string_view event, std::string_view json) {
  impl_->broadcast("data: {\"kind\":\"event\",\"event\":" + detail::json_string(event) +
                   ",\"payload\":" + detail::normalize_json(json) + "}\n\n");
}

void WebHost::send_channel(std::uint64_t id, std::string_view json) {
  impl_->broadcast("data: {\"kind\":\"channel\",\"id\":" + std::to_string(id) +
                   ",\"payload\":" + detail::normalize_json(json) + "}\n\n");
}

void WebHost::exit(int code) {
  std::lock_guard lock(impl_->loop_mu);
  if (impl_->exiting) return;
  impl_->exiting = true;
  impl_->exit_code = code;
  impl_->loop_cv.notify_all();
}

void WebHost::restart() {
  {
    std::lock_guard lock(impl_->loop_mu);
    impl_->restart = true;
  }
  exit(0);
}

void WebHost::post(std::function<void()> task) {
  std::lock_guard lock(impl_->loop_mu);
  if (impl_->exiting) return;  // the task (and any reply it holds) is dropped
  impl_->tasks.push_back(std::move(task));
  impl_->loop_cv.notify_one();
}

Result<std::string> WebHost::offer_download(const std::filesystem::path& file,
                                            std::string_view file_name, bool remove_after) {
  return std::string(kDownloadPrefix) + impl_->downloads.offer(file, file_name, remove_after);
}

std::string WebHost::session_for_next_run() const { return impl_->session; }

Result<int> hand_over_session(std::string_view session) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::io(std::strerror(errno));
  // 64 bytes fit a pipe's buffer: the write cannot block.
  const ssize_t n = ::write(fds[1], session.data(), session.size());
  ::close(fds[1]);
  if (n != static_cast<ssize_t>(session.size()) || ::fcntl(fds[0], F_SETFD, 0) != 0) {
    ::close(fds[0]);
    return Error::io("cannot hand the session over");
  }
  return fds[0];
}

std::string WebHost::scheme_origin(std::string_view scheme) const {
  return origin() + std::string(kSchemePrefix) + std::string(scheme);
}

Result<void> WebHost::open_url(std::string_view url) {
  if (!detail::is_openable_url(url)) return Error::url("refusing to open " + std::string(url));
  return detail::spawn_detached({"xdg-open", std::string(url)});
}

void WebHost::open_file_dialog(FileDialogOptions,
                               std::function<void(std::optional<std::string>)> done) {
  // A browser page cannot hand us a path: the dialog counts as cancelled.
  post([done = std::move(done)] { done(std::nullopt); });
}

void WebHost::save_file_dialog(FileDialogOptions,
                               std::function<void(std::optional<std::string>)> done) {
  post([done = std::move(done)] { done(std::nullopt); });
}

void WebHost::message_dialog(MessageKind, std::string title, std::string text,
                             std::function<void()> done) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  post(std::move(done));
}

}  // namespace shell::web
