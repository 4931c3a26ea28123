/*
 * Takes a parsed HTTP request through the session checks, chooses a handler by path, and turns the
 * outcome into an `Answer`. Commands and scheme requests are handed to `post_` to run elsewhere,
 * and their replies come back onto the session through its own post(). Seats and byte counts limit
 * what may be outstanding; they travel as shared handles inside the callbacks, so how long a
 * callback lives decides when they are returned. `mu_` guards the lists of event streams, command
 * sockets and sessions awaiting an answer. close_all() sets `closed_` before emptying those lists,
 * and the code that adds to the last two checks the flag under the lock.
 */
#include "shell/web/routes.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "core/url/url.h"
#include "core/util/util.h"
#include "shell/detail.h"

namespace shell::web {

namespace http = boost::beast::http;
using util::ascii_iequals;

namespace {

constexpr std::string_view kCmdPrefix = "/__cmd/";
constexpr std::string_view kSchemePrefix = "/__scheme/";
constexpr std::string_view kDownloadPrefix = "/__download/";
// Commands (and scheme requests with a body) that wait for their answer: one
// resource may hold this many seats, all together that many.
constexpr std::size_t kWaitingPerResource = 8;
constexpr std::size_t kWaitingInTotal = 26;
// Media fetches, per remote host (as many as a browser opens to one host)
// and in all; a fetch that takes longer than its deadline is answered so.
constexpr std::size_t kMediaPerHost = 6;
constexpr std::size_t kMediaInTotal = 32;
// Pages with their event stream open at once.
constexpr std::size_t kEventStreams = 8;
constexpr const char* kCommandShareFull = "同一命令等待中的请求太多，请稍后再试";
constexpr const char* kCommandsFull = "等待中的命令太多，请稍后再试";
constexpr const char* kSchemeBodiesFull = "同一协议等待中的请求太多，请稍后再试";
constexpr const char* kMediaHostFull = "同一站点等待中的媒体请求太多，请稍后再试";
constexpr const char* kMediaFull = "等待中的媒体请求太多，请稍后再试";
constexpr const char* kMediaTooSlow = "媒体请求超时";
constexpr const char* kCommandTooSlow = "命令长时间没有答复，已停止等待";
constexpr const char* kEventsFull = "打开的页面太多，请关闭多余的页面后重试";
// What one request body may hold in memory; bytes calls beyond it go to a file.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// What all request bodies held in memory may hold at once.
constexpr std::size_t kBodiesInMemory = 256u << 20;
// Command sockets open at once: each may hold its calls in flight and its
// unsent answers.
constexpr std::size_t kMaxSockets = 16;
constexpr auto kDownloadLapse = std::chrono::minutes(10);
// Scheme answers may carry remote bytes: never let them run as our page.
constexpr const char* kSchemeCsp =
    "default-src 'none'; img-src data:; media-src data:; style-src 'unsafe-inline'; sandbox";
constexpr const char* kTooLarge = "请求过大 / Request too large";
constexpr const char* kUploadTooLarge = "上传的文件过大 / Upload too large";
constexpr const char* kBodyBroken = "请求体不完整 / The request body is malformed";
constexpr const char* kBodyTooSlow = "请求体传输超时 / The request body came too slowly";

// An absent header reads as empty, so a request without a Host fails the host check rather than
// needing a case of its own.
std::string header(const HttpSession::Request& req, http::field field) {
  auto it = req.find(field);
  return it == req.end() ? std::string() : std::string(it->value());
}

std::string header(const HttpSession::Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

// `close` is true where a body may lie unread behind the request; on a connection kept open, those
// bytes would be taken for the start of the next request.
Answer text(unsigned status, std::string body, bool close) {
  return Answer{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), close};
}

// An error envelope; `close` when a body is left unread behind it.
Answer envelope_error(unsigned status, std::string_view message, bool close) {
  return Answer{status,
                {{"Content-Type", "application/json"},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}},
                "{\"err\":" + detail::json_string(message) + "}",
                close};
}

// A chunked body counts even if it turns out to be empty, since its length is not known yet.
// "Content-Length: 0" counts as no body.
bool has_body(const HttpSession& s) { return s.chunked() || s.declared_length().value_or(0) > 0; }

// How a body that did not arrive whole is answered; none when nobody is
// left to answer.
std::optional<Answer> broken_body(HttpSession::BodyEnd end) {
  switch (end) {
    case HttpSession::BodyEnd::Refused:
      return envelope_error(413, kTooLarge, true);
    case HttpSession::BodyEnd::Malformed:
      return envelope_error(400, kBodyBroken, true);
    case HttpSession::BodyEnd::TimedOut:
      return envelope_error(408, kBodyTooSlow, true);
    // This also covers a body that arrived whole, so callers still compare with Whole after
    // getting none from here.
    default:
      return std::nullopt;
  }
}

// The host a media request fetches from: its "u" parameter's host, as the URL
// module reads it. Requests without one share the scheme's seats.
std::string media_host(const std::string& target) {
  // query_param() returns the text undecoded, so it is decoded before parsing. A missing,
  // malformed or unparsable "u" gives the empty host.
  const std::optional<std::string> raw = query_param(target, "u");
  const std::optional<std::string> u = raw ? percent_decoded(*raw) : std::nullopt;
  if (!u) return {};
  Result<url::Url> parsed = url::parse(*u);
  return parsed.ok() ? parsed->host() : std::string();
}

}  // namespace

// The event seats take the same number as share and as total because the streams all ask under one
// resource name.
Routes::Routes(AppSpec app_spec, App& app, std::string handed_session, PostToMain post)
    : app_spec_(std::move(app_spec)),
      app_(app),
      page_(std::move(handed_session)),
      post_(std::move(post)),
      downloads_(kDownloadLapse),
      waiting_(kWaitingPerResource, kWaitingInTotal),
      media_(kMediaPerHost, kMediaInTotal),
      event_seats_(kEventStreams, kEventStreams),
      body_bytes_(kBodiesInMemory) {}

// The order of the checks matters. The token comes before the cookie because a first visit has no
// cookie yet. The upgrade comes before origin_ok(), which lets GET pass whatever its Origin;
// serve_upgrade() makes the stricter comparison itself. Paths are looked at after all of these.
void Routes::serve(const std::shared_ptr<HttpSession>& s) {
  const auto& req = s->request();
  const bool body = has_body(*s);
  const Answer forbidden = text(403, "forbidden", true);
  // A lapsed offer's file goes with the next request, not only the next offer.
  downloads_.sweep();
  const std::string host = header(req, http::field::host);
  if (!page_.host_allowed(host)) return s->answer(forbidden);
  const std::string target(req.target());
  // A request with a token parameter is settled here even if its cookie is good, so opening the
  // printed address a second time gives 403. The method is tested first so that a HEAD or POST
  // does not use the token up. The redirect drops the token from the address and keeps the other
  // parameters.
  if (auto token = query_param(target, "token")) {
    if (req.method() != http::verb::get || !page_.spend_token(*token)) return s->answer(forbidden);
    return s->answer(Answer{303,
                            {{"Location", without_token(target)},
                             {"Set-Cookie", page_.set_cookie()},
                             {"Cache-Control", "no-store"}},
                            {},
                            body});
  }
  if (!page_.cookie_ok(header(req, http::field::cookie))) return s->answer(forbidden);
  if (boost::beast::websocket::is_upgrade(req)) return serve_upgrade(s);
  auto origin = req.find(http::field::origin);
  if (!page_.origin_ok(
          std::string(req.method_string()),
          origin == req.end() ? std::nullopt : std::optional<std::string_view>(origin->value()),
          host))
    return s->answer(forbidden);
  // The target is cut at '?' before decoding, so an encoded "%3F" remains part of the path.
  // Without a '?', find() returns npos and substr() takes the whole target.
  const std::optional<std::string> path =
      percent_decoded(std::string_view(target).substr(0, target.find('?')));
  if (!path) return s->answer(text(400, "bad request", true));
  const http::verb method = req.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  auto not_allowed = [&](const char* allow) {
    Answer a = text(405, "method not allowed", true);
    a.headers.emplace_back("Allow", allow);
    s->answer(std::move(a));
  };
  if (path->starts_with(kCmdPrefix)) {
    if (method != http::verb::post) return not_allowed("POST");
    return serve_command(s, path->substr(kCmdPrefix.size()));
  }
  if (path->starts_with(kSchemePrefix)) {
    // Scheme handlers may take bodies, but not with the three methods that fall through. Refusing
    // those here means a GET, HEAD or OPTIONS reaches serve_scheme() without one.
    switch (method) {
      case http::verb::get:
      case http::verb::head:
      case http::verb::options:
        if (body) return s->answer(text(400, "no body belongs here", true));
        [[fallthrough]];
      case http::verb::post:
      case http::verb::put:
      case http::verb::delete_:
      case http::verb::patch:
        return serve_scheme(s);
      default:
        return not_allowed("GET, HEAD, OPTIONS, POST, PUT, DELETE, PATCH");
    }
  }
  if (!get) {
    // Nothing else takes a body: it stays unread.
    if (method == http::verb::post || method == http::verb::put || method == http::verb::delete_ ||
        method == http::verb::patch)
      return s->answer(text(404, "not found", true));
    return not_allowed("GET, HEAD");
  }
  // From here on no request has a body, which is why the handlers below can answer with the
  // connection left open.
  if (body) return s->answer(text(400, "no body belongs here", true));
  if (*path == "/__events") {
    if (method != http::verb::get) return not_allowed("GET");
    return serve_events(s);
  }
  if (path->starts_with(kDownloadPrefix)) {
    if (method != http::verb::get) return not_allowed("GET");
    return serve_download(s, path->substr(kDownloadPrefix.size()));
  }
  serve_asset(s, *path);
}

// Takes the decoded path without its query. Leading slashes are dropped, so "/" becomes
// "index.html" and "//a.js" becomes "a.js". An asset that is not found and one whose bytes cannot
// be produced both end in 404.
void Routes::serve_asset(const std::shared_ptr<HttpSession>& s, const std::string& target) {
  std::string path = target;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::optional<Asset> asset = app_spec_.assets ? app_spec_.assets->get(path) : std::nullopt;
  std::optional<std::string> bytes = asset ? asset_bytes(*asset) : std::nullopt;
  if (!bytes) {
    Answer missing = text(404, "not found", false);
    missing.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return s->answer(std::move(missing));
  }
  s->answer(Answer{200,
                   {{"Content-Type", asset->mime},
                    {"Content-Security-Policy", csp_},
                    {"Referrer-Policy", "no-referrer"},
                    {"Cache-Control", "no-cache"},
                    {"X-Content-Type-Options", "nosniff"}},
                   std::move(*bytes)});
}

// Names the resource whose seats a command uses; none means there is no such command. Two commands
// with the same `waits_on` compete for the same share, while one without it has a share under its
// own name. "shell:" names skip the application's lookup, as does the case where it supplies none.
std::optional<std::string> Routes::waits_on(const std::string& name) const {
  std::optional<CommandTraits> traits = CommandTraits{};
  if (!name.starts_with("shell:") && app_spec_.commands) traits = app_spec_.commands(name);
  if (!traits) return std::nullopt;
  return traits->waits_on.empty() ? name : traits->waits_on;
}

// Runs in the order check, seat, body, command. Refusals made before the body is read pass `body`
// as the close flag, as the unread bytes are still on the connection. An unknown command, bad
// arguments or a lack of seats give status 200 with an "err" envelope; size limits give 413.
void Routes::serve_command(const std::shared_ptr<HttpSession>& s, const std::string& name) {
  const auto& req = s->request();
  const bool body = has_body(*s);
  // Everything that can refuse the call is looked at before its body.
  const std::optional<std::string> resource = waits_on(name);
  if (!resource) return s->answer(envelope_error(200, "Command " + name + " not found", body));
  const bool bytes = header(req, http::field::content_type).starts_with("application/octet-stream");
  const std::string args = header(req, "X-Tl-Args");
  // The header is checked when present and otherwise left empty. The false argument makes the
  // parser return a discarded value instead of throwing on bad JSON.
  if (bytes && req.find("X-Tl-Args") != req.end()) {
    const auto parsed = nlohmann::json::parse(args, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      return s->answer(envelope_error(
          200, "invalid args `X-Tl-Args` for command `" + name + "`: expected a JSON object",
          body));
  }
  WaitingCalls::Refusal why{};
  std::optional<WaitingCalls::Seat> taken = waiting_.take(*resource, &why);
  if (!taken)
    return s->answer(envelope_error(
        200, why == WaitingCalls::Refusal::Share ? kCommandShareFull : kCommandsFull, body));
  // Held by shared pointer so that the body callback and later the reply can carry it. On an early
  // return the last copy goes, and the seat with it.
  auto seat = std::make_shared<WaitingCalls::Seat>(std::move(*taken));
  const std::optional<std::uint64_t> declared = s->declared_length();
  std::string label = header(req, "X-Tl-Window");
  if (label.empty()) label = "main";
  auto payload = std::make_shared<Payload>();
  if (!bytes) {
    if (declared.value_or(0) > kMaxBodyBytes)
      return s->answer(envelope_error(413, kTooLarge, true));
  } else {
    payload->kind = Payload::Kind::Bytes;
    payload->args = args;
  }
  auto self = shared_from_this();
  // With `uploads_` set, a bytes body goes through it whatever its size. Otherwise it is held in
  // memory below, under the same limits as JSON.
  if (bytes && uploads_) {
    Uploads::Begun begun = uploads_->begin(declared);
    if (!begun.upload)
      return s->answer(envelope_error(begun.refusal->status, begun.refusal->text, true));
    std::shared_ptr<Uploads::Upload> upload = std::move(begun.upload);
    auto refusal = std::make_shared<std::optional<Uploads::Refusal>>();
    return s->read_body(
        [upload, refusal](const char* data, std::size_t size) {
          *refusal = upload->write(data, size);
          // Returning false stops the read; the reason stays in `refusal`, where the end callback
          // finds the status and text to answer with.
          return !*refusal;
        },
        [self, s, name, label, payload, seat, upload, refusal](HttpSession::BodyEnd end) {
          if (end == HttpSession::BodyEnd::Refused && *refusal)
            return s->answer(envelope_error((*refusal)->status, (*refusal)->text, true));
          // finish() is called for a broken body too, with false, so the upload learns that what
          // it has is not complete.
          Uploads::Received received = upload->finish(end == HttpSession::BodyEnd::Whole);
          if (auto broken = broken_body(end)) return s->answer(std::move(*broken));
          // Not whole, yet without an answer from broken_body(): nobody is left to hear one, so
          // the command is not run.
          if (end != HttpSession::BodyEnd::Whole) return;
          if (received.refusal)
            return s->answer(envelope_error(received.refusal->status, received.refusal->text,
                                            received.refusal->body_unread));
          // The file handle travels with the call, so the path in the payload stays backed by it
          // while the command runs.
          auto file = std::make_shared<Uploads::File>(std::move(received.file));
          payload->file = file->path;
          self->run_command(s, name, label, std::move(*payload), seat, file, nullptr);
        });
  }
  const std::size_t cap = kMaxBodyBytes;
  const bool over_is_upload = bytes;
  // Held in memory: counted in the bodies' total, a declared length before
  // its first byte, a chunked body as it comes.
  std::optional<BodyBytes::Held> taken_bytes = body_bytes_.take(declared.value_or(0));
  if (!taken_bytes) return s->answer(envelope_error(413, kTooLarge, true));
  auto held = std::make_shared<BodyBytes::Held>(std::move(*taken_bytes));
  // A declared length has been charged in full by take(), so a 10 MiB body costs 10 MiB before its
  // first byte and is not charged again. A chunked body starts at 0 and grows by the size of each
  // piece. Four bodies of the 64 MiB maximum use up the 256 MiB total.
  const bool grows = !declared;
  s->read_body(
      [payload, cap, held, grows](const char* data, std::size_t size) {
        // Tested before appending, so the payload does not pass the cap even when no length was
        // declared.
        if (payload->data.size() + size > cap) return false;
        if (grows && !held->grow(size)) return false;
        payload->data.append(data, size);
        return true;
      },
      [self, s, name, label, payload, seat, held, over_is_upload](HttpSession::BodyEnd end) {
        if (end == HttpSession::BodyEnd::Refused)
          return s->answer(envelope_error(413, over_is_upload ? kUploadTooLarge : kTooLarge, true));
        if (auto broken = broken_body(end)) return s->answer(std::move(*broken));
        if (end != HttpSession::BodyEnd::Whole) return;
        // A JSON call without a body means a call without arguments. An empty bytes body stays
        // empty.
        if (payload->kind == Payload::Kind::Json && payload->data.empty()) payload->data = "{}";
        self->run_command(s, name, label, std::move(*payload), seat, nullptr, held);
      });
}

// Two things can answer the call, the command's reply and the deadline timer, and the `answered`
// flag lets the first one through. The command is dispatched through `post_`; its reply may come
// from another thread, so the answer is posted back to the session before anything is written.
void Routes::run_command(const std::shared_ptr<HttpSession>& s, std::string name, std::string label,
                         Payload payload, std::shared_ptr<WaitingCalls::Seat> seat,
                         std::shared_ptr<Uploads::File> upload,
                         std::shared_ptr<BodyBytes::Held> bytes) {
  auto timer = std::make_shared<boost::asio::steady_timer>(s->executor(), command_deadline_);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The callback refers to the session weakly; hold() keeps it alive in `answering_` until
  // release(). Once close_all() has cleared that map, a late reply may find the session gone and
  // then does nothing.
  auto answer = [routes = weak_from_this(), weak = hold(s, nullptr), name,
                 watch = std::weak_ptr<boost::asio::steady_timer>(timer)](
                    bool ok, std::string json, std::string timing,
                    std::shared_ptr<Uploads::File> upload) {
    auto s = weak.lock();
    if (!s) return;
    s->post([routes, s, upload, name, watch, ok, json = std::move(json),
             timing = std::move(timing)]() mutable {
      // Cancelling makes the timer's handler run with an error, which drops the references it
      // holds, among them the one to the timer itself.
      if (auto timer = watch.lock()) timer->cancel();
      if (auto self = routes.lock()) self->release(s.get());
      // The call is over: its upload goes before the page hears so.
      if (upload) Uploads::File(std::move(*upload));
      // `json` must already be encoded: a result of 5 gives {"ok":5}, and an error is wrapped the
      // same way under "err".
      Answer a{200,
               {{"Content-Type", "application/json"},
                {"Cache-Control", "no-store"},
                {"X-Content-Type-Options", "nosniff"}},
               std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}"};
      if (!timing.empty()) {
        a.headers.emplace_back("Server-Timing", timing);
        a.timed_command = name;
      }
      s->answer(std::move(a));
    });
  };
  // A command that never answers does not hold its connection for good: it
  // is answered for at the deadline. Its seat stays until it is over, as the
  // service it waits on is still busy; its body's bytes count until then too.
  timer->async_wait([timer, answer, answered](const boost::system::error_code& ec) {
    // An error code here means the timer was cancelled because the reply came first. No upload is
    // passed on: the file stays with the command's reply callback, since the command may still be
    // reading it.
    if (!ec && !answered->exchange(true))
      answer(false, detail::json_string(kCommandTooSlow), {}, nullptr);
  });
  Call call{name, std::move(payload), std::move(label),
            detail::make_reply(
                name, [answer, answered, seat = std::move(seat), upload, bytes](
                          bool ok, std::string json, const detail::Stages& stages) mutable {
                  // The seat goes back before the flag is looked at, so a reply that comes after
                  // the deadline still frees it.
                  seat.reset();
                  if (answered->exchange(true)) return;
                  answer(ok, std::move(json), stages.empty() ? "" : detail::server_timing(stages),
                         upload);
                })};
  auto self = shared_from_this();
  // `self` keeps the application's spec alive until the dispatch has run.
  post_([self, call = std::move(call)]() mutable {
    detail::dispatch(self->app_, self->app_spec_, std::move(call));
  });
}

void Routes::serve_scheme(const std::shared_ptr<HttpSession>& s) {
  const auto& req = s->request();
  const std::string target(req.target());
  std::string rest = target.substr(kSchemePrefix.size());
  const std::size_t cut = rest.find_first_of("/?");
  const std::string name = rest.substr(0, cut);
  rest = cut == std::string::npos ? "/" : rest.substr(cut);
  if (rest.front() == '?') rest.insert(0, "/");
  const bool body = has_body(*s);
  // Points into `app_spec_`, so the list of schemes must not change while a request is under way.
  // If a name is listed twice, the later entry is used.
  const SchemeHandler* handler = nullptr;
  for (const auto& [scheme, h] : app_spec_.schemes)
    if (scheme == name) handler = &h;
  if (!handler) return s->answer(text(404, "unknown scheme", body));
  // Media fetches have seats of their own, per host they fetch from, so a
  // slow host can hold neither the commands' seats nor another host's. A
  // body may come slowly, so those that bring one share a scheme's seats
  // among the commands'.
  WaitingCalls::Refusal why{};
  // The key decides who shares: without a body it is scheme plus remote host, 6 seats of 32; with
  // one it is the scheme alone, 8 of the 26 that commands draw from as well.
  std::optional<WaitingCalls::Seat> taken =
      body ? waiting_.take("scheme body:" + name, &why)
           : media_.take(name + "://" + media_host(target), &why);
  if (!taken) {
    const bool share = why == WaitingCalls::Refusal::Share;
    Answer busy = text(503,
                       body    ? (share ? kSchemeBodiesFull : kCommandsFull)
                       : share ? kMediaHostFull
                               : kMediaFull,
                       body);
    busy.headers.emplace_back("Retry-After", "1");
    return s->answer(std::move(busy));
  }
  auto seat = std::make_shared<WaitingCalls::Seat>(std::move(*taken));
  SchemeRequest request{std::string(req.method_string()), name + "://localhost" + rest, {}, {}};
  for (const auto& field : req)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // A request without a body can start now and gets the media deadline. One with a body runs from
  // the end callback below, without a deadline.
  if (!body) return run_scheme(s, *handler, std::move(request), seat, media_deadline_, nullptr);
  const std::optional<std::uint64_t> declared = s->declared_length();
  if (declared.value_or(0) > kMaxBodyBytes) return s->answer(text(413, kTooLarge, true));
  std::optional<BodyBytes::Held> taken_bytes = body_bytes_.take(declared.value_or(0));
  if (!taken_bytes) return s->answer(text(413, kTooLarge, true));
  auto bytes = std::make_shared<BodyBytes::Held>(std::move(*taken_bytes));
  // The same accounting as for command bodies: a declared length is charged up front, a chunked
  // one piece by piece.
  const bool grows = !declared;
  auto held = std::make_shared<SchemeRequest>(std::move(request));
  auto self = shared_from_this();
  s->read_body(
      [held, bytes, grows](const char* data, std::size_t size) {
        if (held->body.size() + size > kMaxBodyBytes) return false;
        if (grows && !bytes->grow(size)) return false;
        held->body.append(data, size);
        return true;
      },
      [self, s, handler, held, seat, bytes](HttpSession::BodyEnd end) {
        // Going over a limit in the callback above ends as Refused, which broken_body() turns into
        // 413.
        if (auto broken = broken_body(end)) return s->answer(std::move(*broken));
        if (end != HttpSession::BodyEnd::Whole) return;
        self->run_scheme(s, *handler, std::move(*held), seat, std::nullopt, bytes);
      });
}

// Runs the handler through `post_` and lets its response or the deadline, whichever is first,
// reach the session. `deadline` may be absent; then there is no timer and the weak reference to it
// stays empty.
void Routes::run_scheme(const std::shared_ptr<HttpSession>& s, const SchemeHandler& handler,
                        SchemeRequest request, std::shared_ptr<WaitingCalls::Seat> seat,
                        std::optional<std::chrono::milliseconds> deadline,
                        std::shared_ptr<BodyBytes::Held> bytes) {
  auto timer =
      deadline ? std::make_shared<boost::asio::steady_timer>(s->executor(), *deadline) : nullptr;
  // The first answer, the handler's or the deadline's, is the one delivered.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Unlike a command's, this seat is stored with the session in `answering_`. It comes back when
  // the answer is delivered, so a fetch answered for at the deadline gives up its seat even if the
  // handler is still at work. `bytes` stays counted for as long as a copy of this callback exists.
  auto deliver = [routes = weak_from_this(), weak = hold(s, std::move(seat)),
                  watch = std::weak_ptr<boost::asio::steady_timer>(timer), answered,
                  bytes](SchemeResponse r) {
    if (answered->exchange(true)) return;
    auto s = weak.lock();
    if (!s) return;
    s->post([routes, s, watch, r = std::move(r)]() mutable {
      if (auto timer = watch.lock()) timer->cancel();
      if (auto self = routes.lock()) self->release(s.get());
      Answer a{static_cast<unsigned>(r.status), {}, std::move(r.body)};
      std::string type = "application/octet-stream";
      // Content-Type is taken out so that a single one is sent; if the handler gave several, the
      // last wins. The dropped headers are those set below, cookies, and the ones that describe
      // the connection or the body's framing. "Access-Control-" is 15 characters long, hence the
      // length test, and names are compared without regard to case.
      for (const auto& [k, v] : r.headers) {
        if (ascii_iequals(k, "Content-Type")) {
          type = v;
        } else if (!ascii_iequals(k, "Content-Security-Policy") &&
                   !ascii_iequals(k, "X-Content-Type-Options") && !ascii_iequals(k, "Set-Cookie") &&
                   !ascii_iequals(k, "Content-Length") && !ascii_iequals(k, "Connection") &&
                   !ascii_iequals(k, "Transfer-Encoding") &&
                   !(k.size() > 15 &&
                     ascii_iequals(std::string_view(k).substr(0, 15), "Access-Control-"))) {
          // Cross-origin grants mean nothing here: the page and the scheme
          // share one origin, and nobody else may read the answers.
          a.headers.emplace_back(k, v);
        }
      }
      a.headers.emplace_back("Content-Type", type);
      a.headers.emplace_back("Content-Security-Policy", kSchemeCsp);
      a.headers.emplace_back("X-Content-Type-Options", "nosniff");
      s->answer(std::move(a));
    });
  };
  Responder responder = detail::make_responder(deliver);
  if (timer) {
    // Holds no copy of the responder: a handler that drops it is answered at once.
    timer->async_wait([timer, deliver](const boost::system::error_code& ec) mutable {
      // A cancelled timer reports an error and delivers nothing. When it does fire, 504 goes the
      // same way as a handler's response, including the return of the seat.
      if (!ec) deliver({504, {{"Content-Type", "text/plain; charset=utf-8"}}, kMediaTooSlow});
    });
  }
  auto self = shared_from_this();
  const SchemeHandler* h = &handler;
  post_([self, h, request = std::move(request), responder]() mutable {
    // An exception must not escape into whatever runs the posted work. The handler may have
    // answered before it threw; `answered` then lets its first response stand.
    try {
      (*h)(self->app_, std::move(request), responder);
    } catch (const std::exception& e) {
      responder.respond({500, {}, std::string("scheme handler failed: ") + e.what()});
    }
  });
}

// Registers the session as an event stream and sends a greeting. The entry in `streams_` is weak,
// so the map does not keep a closed page's session alive; the end callback erases it by its
// address.
void Routes::serve_events(const std::shared_ptr<HttpSession>& s) {
  if (closed_) return s->answer(text(503, "shutting down", true));
  // A seat for as long as the page stays open; it comes back when the page goes.
  std::optional<WaitingCalls::Seat> taken = event_seats_.take("/__events");
  if (!taken) {
    Answer busy = text(503, kEventsFull, false);
    busy.headers.emplace_back("Retry-After", "1");
    return s->answer(std::move(busy));
  }
  auto seat = std::make_shared<WaitingCalls::Seat>(std::move(*taken));
  {
    std::lock_guard lock(mu_);
    streams_[s.get()] = s;
  }
  std::weak_ptr<Routes> weak = weak_from_this();
  HttpSession* key = s.get();
  // "retry" is the delay in milliseconds before the browser's EventSource reconnects. The port
  // appears when command sockets are enabled, and the blank line ends the event.
  s->stream_events("retry: 1000\ndata: {\"kind\":\"hello\"" +
                       (socket_ ? ",\"socket\":" + std::to_string(page_.port()) : std::string()) +
                       "}\n\n",
                   [weak, key, seat]() mutable {
                     seat.reset();
                     if (auto self = weak.lock()) {
                       std::lock_guard lock(self->mu_);
                       self->streams_.erase(key);
                     }
                   });
}

void Routes::serve_download(const std::shared_ptr<HttpSession>& s, const std::string& id) {
  std::optional<Downloads::Transfer> transfer;
  // An id must be lower-case hex digits and not empty. Other text from the path gives 404 without
  // reaching begin().
  if (!id.empty() && id.find_first_not_of("0123456789abcdef") == std::string::npos)
    transfer = downloads_.begin(id);
  if (!transfer) return s->answer(text(404, "not found", false));
  // A download goes out whole: a part delivered would not tell whether the
  // browser has the file.
  Answer a{200,
           {{"Content-Type", "application/octet-stream"},
            {"Content-Disposition", content_disposition(transfer->file_name)},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy", "default-src 'none'; sandbox"},
            {"X-Content-Type-Options", "nosniff"}}};
  // The header block is written by hand because the body comes from a file: head_of() leaves it
  // open, and Content-Length with the blank line completes it.
  const bool close = !s->request().keep_alive();
  std::string head = HttpSession::head_of(a, close) +
                     "Content-Length: " + std::to_string(transfer->size) + "\r\n\r\n";
  std::weak_ptr<Routes> weak = weak_from_this();
  s->send_file(std::move(head), transfer->fd, transfer->size, [weak, id](bool whole) {
    // Reports whether the file went out completely. The weak reference means a transfer still
    // running does not keep the routes alive.
    if (auto self = weak.lock()) self->downloads_.end(id, whole);
  });
}

void Routes::serve_upgrade(const std::shared_ptr<HttpSession>& s) {
  const auto& req = s->request();
  // The refusals that get an answer must come before take_socket(), since after that the
  // connection belongs to the new socket session.
  if (!socket_ || closed_ ||
      !page_.socket_admits(header(req, http::field::host), header(req, http::field::origin),
                           header(req, http::field::cookie)))
    return s->answer(text(403, "forbidden", true));
  SocketLimits limits;
  limits.kept_bytes = socket_kept_bytes_;
  auto socket = std::make_shared<SocketSession>(s->take_socket(), shared_from_this(), limits);
  std::shared_ptr<SocketSession> oldest;
  {
    std::lock_guard lock(mu_);
    // Looked at again under the lock. close_all() sets the flag before it takes `mu_`, so either
    // it is seen here, or the socket is in the list in time to be closed with the others.
    if (closed_) return;  // the socket goes with its last handle
    // A page that reloads opens its next socket before the last one's close
    // arrives: the oldest makes room, so a new page is never refused.
    if (sockets_.size() >= kMaxSockets) {
      // New sockets are appended, so the front is the oldest. It is moved out here and closed
      // after the lock is released, because socket_closed() takes the same lock.
      oldest = std::move(sockets_.front());
      sockets_.erase(sockets_.begin());
    }
    sockets_.push_back(socket);
  }
  if (oldest) oldest->close();
  // Started after it was listed, so that if it closes early socket_closed() finds it.
  socket->start(s->request());
}

void Routes::socket_closed(SocketSession* socket) {
  std::shared_ptr<SocketSession> gone;  // destroyed outside the lock
  // Declared after `gone`, so it is released before that handle is destroyed.
  std::lock_guard lock(mu_);
  auto it = std::find_if(sockets_.begin(), sockets_.end(),
                         [socket](const auto& held) { return held.get() == socket; });
  // A socket pushed out by a newer one, or taken by close_all(), is no longer listed; its closing
  // then changes nothing.
  if (it == sockets_.end()) return;
  gone = std::move(*it);
  sockets_.erase(it);
}

// Reads a message of three parts separated by newlines: id, command name, JSON arguments.
// "7\ngreet\n" has its newlines at 1 and 7, giving id "7", name "greet" and, as nothing follows,
// the arguments "{}". A result of 5 is sent back as "7\n{\"ok\":5}", so the id pairs it with its
// call.
Routes::SocketCall Routes::socket_call(const std::string& text,
                                       std::function<void(std::string)> reply,
                                       std::function<void()> wake) {
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  // The id must be 1 to 16 digits. With digits alone, the first other character is the newline at
  // `first`, so a smaller position means a stray character in the id.
  if (second == std::string::npos || first == 0 || first > 16 ||
      text.find_first_not_of("0123456789") < first)
    return SocketCall::NotOurs;  // not one of our page's calls: nothing to answer
  std::string id = text.substr(0, first);
  std::string name = text.substr(first + 1, second - first - 1);
  // A call of no command is answered so by the dispatch, without a seat.
  std::shared_ptr<WaitingCalls::Seat> seat;
  if (const std::optional<std::string> resource = waits_on(name)) {
    std::optional<WaitingCalls::Seat> taken = waiting_.take_or_wait(*resource, std::move(wake));
    // No seat was free: nothing has been posted and `reply` was not used. `wake` has gone to
    // `waiting_` with the request for a seat.
    if (!taken) return SocketCall::Waiting;
    seat = std::make_shared<WaitingCalls::Seat>(std::move(*taken));
  }
  Payload payload;
  payload.data = second + 1 == text.size() ? "{}" : text.substr(second + 1);
  Call call{name, std::move(payload), "main",
            detail::make_reply(name, [id, reply = std::move(reply), seat = std::move(seat)](
                                         bool ok, std::string json, const detail::Stages&) mutable {
              // Given back before the reply is sent, so the next call can have the seat by the
              // time the page hears. For an unknown command the pointer is null and this does
              // nothing.
              seat.reset();
              reply(id + (ok ? "\n{\"ok\":" : "\n{\"err\":") + json + "}");
            })};
  auto self = shared_from_this();
  post_([self, call = std::move(call)]() mutable {
    detail::dispatch(self->app_, self->app_spec_, std::move(call));
  });
  return SocketCall::Taken;
}

// The streams share one copy of the message. Sessions that are gone are skipped here; their
// entries are erased by the end callback set in serve_events().
void Routes::broadcast(std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  std::lock_guard lock(mu_);
  for (auto& [key, weak] : streams_)
    if (auto s = weak.lock()) s->push_event(shared);
}

// Keeps the session alive while its answer is prepared elsewhere and returns a weak reference for
// the callback. There is one entry per session, so a second hold() would replace the first and its
// seat. After close_all() nothing is stored, and a seat passed in is dropped on return.
std::weak_ptr<HttpSession> Routes::hold(const std::shared_ptr<HttpSession>& s,
                                        std::shared_ptr<WaitingCalls::Seat> seat) {
  std::lock_guard lock(mu_);
  if (!closed_) answering_[s.get()] = {s, std::move(seat)};
  return s;
}

// Erasing drops the entry's seat as well. Callers hold their own reference to the session, so it
// is not destroyed while `mu_` is locked.
void Routes::release(HttpSession* s) {
  std::lock_guard lock(mu_);
  answering_.erase(s);
}

// The sessions and sockets are collected under the lock and closed outside it, since closing may
// lead back to callbacks that take `mu_`. Clearing `answering_` returns the scheme seats kept
// there.
void Routes::close_all() {
  closed_ = true;
  std::vector<std::shared_ptr<HttpSession>> streams;
  std::vector<std::shared_ptr<SocketSession>> sockets;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, weak] : streams_)
      if (auto s = weak.lock()) streams.push_back(std::move(s));
    // Each lives on in its closing handshake, or goes with the loop.
    sockets.swap(sockets_);
    for (auto& [key, held] : answering_) streams.push_back(held.first);
    answering_.clear();
  }
  for (auto& s : streams) s->close();
  for (auto& s : sockets) s->close();
}

}  // namespace shell::web
