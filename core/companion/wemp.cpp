/*
 * Talks to the collection service over HTTP and serialises the callers that share one client. An
 * operation goes through send_authed, which logs in when no token is cached, sends through
 * send_with_retry and repeats once after a 401; the reply is then unwrapped from its envelope into
 * data or an error text. The token lives in the client without a mutex, so a caller must hold a
 * ClientCache guard from client_for() until its last reply is read. Letting go of that guard hands
 * the lock to the longest waiting caller that still wants it.
 */
#include "core/companion/wemp.h"

#include "core/companion/build_settings.h"
#include "core/json/reader.h"
#include "core/url/url.h"

namespace companion::wemp {
namespace {

namespace client = http::client;

// Counted in characters, not bytes, so a quoted Chinese text is never cut inside a character.
constexpr std::size_t kQuotedChars = 120;

// `path` is appended as it stands: it must begin with "/" and carry any query already encoded.
client::Request base_request(const WempClient& c, std::string_view method, std::string_view path) {
  client::Request r;
  r.url = c.base() + "/api/v1/wx" + std::string(path);
  r.method = std::string(method);
  // Every status carries an envelope or an error object worth reading.
  r.read_body_on_error = true;
  // The login and the token must not follow a redirect to another host.
  r.follow_cross_origin_redirects = false;
  return r;
}

std::string send_failure_text(std::string_view why) {
  return "连接本地服务失败：" + std::string(why) + "（服务可能还在启动，请稍候再试）";
}

std::string first_chars(std::string_view text) {
  return std::string(util::utf8::first_scalars(text, kQuotedChars));
}

}  // namespace

std::string normalise_base(std::string_view base) {
  std::string_view text = util::utf8::trim(base);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::string(kDefaultBase);
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  return "http://" + std::string(text);
}

Credentials build_credentials() {
  return {build_settings::kWempUser, build_settings::kWempPassword};
}

WempClient::WempClient(std::string_view base, std::shared_ptr<Pacer> pacer, Credentials credentials)
    : base_(normalise_base(base)), pacer_(std::move(pacer)), credentials_(std::move(credentials)) {
  // A service on this machine: no proxy at all, so the login form never
  // leaves through one named by the environment.
  auto built = client::Builder().no_proxy().total_timeout_ms(kRequestTimeoutMs).build();
  // The second try gives up the total time-out but keeps no_proxy(). If it fails too, http_ stays
  // empty and send_with_retry reports that on every request.
  if (!built.ok()) built = client::Builder().no_proxy().build();
  if (built.ok()) http_ = std::move(built).value();
}

namespace detail {

// Prefers the service's own words: {"detail":"Not Found"} gives "Not Found", and
// {"detail":{"message":"busy"}} gives "busy". An empty or differently shaped detail falls through
// to quoting the start of the body.
std::string unreadable_reply_text(std::string_view text) {
  auto value = json::reader::parse(text);
  if (value.ok() && value->is_object() && !value->as_object().empty()) {
    if (const json::Value* found = value->find("detail")) {
      if (found->is_string() && !found->as_string().empty()) return found->as_string();
      if (found->is_object()) {
        const json::Value* message = found->find("message");
        if (message != nullptr && message->is_string() && !message->as_string().empty())
          return message->as_string();
      }
    }
  }
  return "服务返回异常：" + first_chars(text);
}

}  // namespace detail

Result<client::Response> send_with_retry(const WempClient& c, const client::Request& request) {
  if (!c.http()) return Error::wemp(send_failure_text("could not create the HTTP client"));
  for (int attempt = 1;; ++attempt) {
    client::FailureInfo info;
    auto reply = c.http()->send(request, &info);
    if (reply.ok()) return reply;
    // The head arrived: the body could not be read.
    if (info.head_status != 0) return Error::net(reply.error().text());
    // Only a failed connection is tried again: the service has not received the request then, so a
    // POST cannot take effect twice. The tenth failure falls through to the error, which makes
    // nine pauses, 18 s in all.
    if (info.kind == client::FailureKind::Connect && attempt < kAttempts) {
      c.pacer().sleep(kRetryPause);
      continue;
    }
    return Error::wemp(send_failure_text(reply.error().text()));
  }
}

// Sends through send_with_retry directly, because send_authed itself calls login when there is no
// token.
Result<void> login(WempClient& c) {
  client::Request request = base_request(c, "POST", "/auth/login");
  request.body = url::serialize_form(
      {{"username", c.credentials().user}, {"password", c.credentials().password}});
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  const client::Response reply = TRY(send_with_retry(c, request));
  const std::string text = util::utf8::to_valid(reply.body);
  auto envelope = json::read_text<ApiResp<LoginData>>(text);
  if (!envelope.ok())
    return Error::wemp("登录接口返回异常（" + std::to_string(reply.status) + " " +
                       std::string(client::reason_phrase(reply.status)) + "）：" +
                       first_chars(text));
  // Both conditions are needed: the data is dereferenced below, and a zero code alone does not
  // prove that it is there.
  if (envelope->code != 0 || !envelope->data)
    return Error::wemp("登录失败：" + envelope->message + "（后台默认凭据被改过？）");
  c.set_token(std::move(envelope->data->access_token));
  return error::ok();
}

Result<client::Response> send_authed(WempClient& c, std::string_view method, std::string_view path,
                                     std::optional<std::string> body) {
  // Builds the request anew for each send, since the token differs after a re-login. The body is
  // copied, not moved, because the second send needs it again.
  auto make = [&] {
    client::Request request = base_request(c, method, path);
    if (body) {
      request.body = *body;
      request.headers.emplace_back("Content-Type", "application/json");
    }
    request.headers.emplace_back("Authorization", "Bearer " + c.token().value_or(""));
    return request;
  };
  if (!c.token()) TRY(login(c));
  client::Response reply = TRY(send_with_retry(c, make()));
  if (reply.status == 401) {
    // Cleared before the login, so that when the login fails the next call starts with a fresh one
    // and not with the refused token.
    c.set_token(std::nullopt);
    TRY(login(c));
    // A second 401 is not retried; it goes back to the caller as an ordinary reply.
    reply = TRY(send_with_retry(c, make()));
  }
  return reply;
}

Result<bool> auth_status(WempClient& c) {
  const json::Value data = TRY(get_authed<json::Value>(c, "/weread"));
  const json::Value* configured = data.is_object() ? data.find("configured") : nullptr;
  // A missing or non-boolean "configured" reads as false; only a failed request or reply is an
  // error.
  return configured != nullptr && configured->is_bool() && configured->as_bool();
}

Result<std::string> qr_start(WempClient& c) {
  const QrCodeData data = TRY(get_authed<QrCodeData>(c, "/weread/qr/code"));
  if (!data.code || data.code->empty()) return Error::wemp("二维码生成失败，请稍后重试");
  std::string_view code = *data.code;
  // Whatever precedes "static/" is cut: "/app/static/qr.png" at time 1700000000 gives
  // "{base}/static/qr.png?t=1700000000". The address sits directly under the base, without the API
  // prefix.
  if (const std::size_t at = code.find("static/"); at != std::string_view::npos) {
    code = code.substr(at);
  } else {
    while (!code.empty() && code.front() == '/') code.remove_prefix(1);
  }
  // A code that brings its own query gets the time as one more parameter.
  const char* join = code.find('?') == std::string_view::npos ? "?t=" : "&t=";
  return c.base() + "/" + std::string(code) + join + std::to_string(c.pacer().unix_now());
}

Result<QrStatusReply> qr_status(WempClient& c) {
  QrStatusData data = TRY(get_authed<QrStatusData>(c, "/weread/qr/status"));
  // The result is dropped on purpose: the login is already known to be complete, and a failure
  // here must not hide it.
  if (data.login_status) (void)get_authed<json::Value>(c, "/weread/qr/over");
  return QrStatusReply{data.login_status, std::move(data.msg)};
}

Result<std::vector<WereadBook>> bookshelf(WempClient& c) {
  BookshelfData data = TRY(post_authed<BookshelfData>(c, "/weread/bookshelf", "{}"));
  return std::move(data.books);
}

std::vector<WereadBook> keep_official_ids(std::vector<WereadBook> books) {
  std::vector<WereadBook> kept;
  for (WereadBook& book : books)
    if (book.book_id.starts_with("MP_WXS_")) kept.push_back(std::move(book));
  return kept;
}

Result<std::string> add_mp(WempClient& c, const MpFromArticle& mp) {
  // Filled by position, so the order must match the fields of AddMpBody; the logo is sent twice.
  const AddMpBody body{mp.logo, mp.logo, mp.biz, "", mp.name};
  AddMpData data = TRY(post_authed<AddMpData>(c, "/mps", json::to_json(body)));
  // An empty id would subscribe "{base}/rss/", the feed of nothing.
  if (data.id.empty()) return Error::wemp("服务没有返回公众号的编号，请稍后重试");
  return std::move(data.id);
}

Result<void> collect_book(WempClient& c, const WereadBook& book) {
  const CollectBody body{book.book_id, true, 1, book.book_id, book.title};
  TRY(post_authed<CollectData>(c, "/weread/collect", json::to_json(body)));
  return error::ok();
}

Result<MpFromArticle> mp_by_article(WempClient& c, std::string_view link) {
  const std::string trimmed(util::utf8::trim(link));
  // The link travels as an encoded query parameter, so its own "?" and "&" stay part of the value;
  // the body is an empty object.
  const std::string path = "/mps/by_article?" + url::serialize_form({{"url", trimmed}});
  ArticleInfo info = TRY(post_authed<ArticleInfo>(c, path, "{}"));
  if (!info.mp_info) return Error::wemp("未能解析出公众号信息");
  if (info.mp_info->biz.empty() || info.mp_id.empty())
    return Error::wemp("未能从该文章链接解析公众号，请确认是公众号文章链接");
  return MpFromArticle{std::move(info.mp_id), std::move(info.mp_info->mp_name),
                       std::move(info.mp_info->logo), std::move(info.mp_info->biz)};
}

Result<void> ensure_collect_task(WempClient& c) {
  // A listing that fails counts as one without a schedule: the creation is still tried, and its
  // error is the one reported.
  if (auto tasks = get_authed<TaskList>(c, "/message_tasks"); tasks.ok()) {
    for (const TaskItem& task : tasks->list)
      if (!util::utf8::trim(task.cron_exp).empty()) return error::ok();
  }
  // The schedule runs at minutes 0 and 30 of every hour.
  const TaskBody body{"*/30 * * * *", "", 0, "", "Velthorn 自动采集", 1, ""};
  TRY(post_authed<json::Value>(c, "/message_tasks", json::to_json(body)));
  (void)put_authed<json::Value>(c, "/message_tasks/job/fresh");
  return error::ok();
}

ClientCache::Guard& ClientCache::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given back before the other one is taken over; without the self
    // check, a self-move would lose the guard's own lock.
    unlock();
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

void ClientCache::Guard::unlock() {
  // The pointer is cleared before release() runs, so a later unlock() or the destructor does
  // nothing.
  if (cache_ != nullptr) std::exchange(cache_, nullptr)->release();
}

// `then` is moved from only when it is queued. While waiters remain held_ stays true, so a
// newcomer cannot overtake them.
bool ClientCache::take_or_queue(Waiter& then) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!held_) {
    held_ = true;
    return true;
  }
  waiters_.push_back(std::move(then));
  return false;
}

void ClientCache::lock_then(runtime::Runtime& rt, Continuation then, std::function<bool()> wanted) {
  // The queued form hops onto a task, so a release never runs a whole
  // command on the releasing thread.
  Waiter queued{[&rt, then](Guard held) {
                  // std::function needs a copyable callable and Guard is move-only, hence the
                  // shared pointer. If the task is dropped, the last copy destroys the guard,
                  // which passes the lock on.
                  auto guard = std::make_shared<Guard>(std::move(held));
                  rt.spawn([then, guard] { then(std::move(*guard)); });
                },
                std::move(wanted)};
  // With the lock free, `then` runs here before lock_then returns, and `wanted` is not asked.
  if (take_or_queue(queued)) then(Guard(this));
}

// A thread that already holds a guard of this cache must not call this: it would wait for itself.
ClientCache::Guard ClientCache::lock() {
  auto handed = std::make_shared<std::promise<Guard>>();
  Waiter wake{[handed](Guard held) { handed->set_value(std::move(held)); }, {}};
  if (take_or_queue(wake)) return Guard(this);
  std::future<Guard> turn = handed->get_future();
  runtime::BlockingRegion waiting;
  return turn.get();
}

namespace {
// The releases under way on this thread, innermost first: a release of the
// same cache from inside a hand-over only tells the outer one to go on.
struct Releasing {
  const void* cache;
  bool again;
  Releasing* outer;
};
// Kept per thread, so it needs no lock; a release on another thread does not see these frames and
// runs its own loop.
thread_local Releasing* t_releasing = nullptr;
}  // namespace

void ClientCache::release() noexcept {
  for (Releasing* r = t_releasing; r != nullptr; r = r->outer) {
    if (r->cache == this) {
      r->again = true;
      return;
    }
  }
  Releasing frame{this, true, t_releasing};
  t_releasing = &frame;
  while (frame.again) {
    // Reset before the hand-over, so that only a guard given back during it sets the flag again.
    // When the waiter keeps its guard the loop ends with held_ still true.
    frame.again = false;
    Waiter next;
    {
      // mu_ covers the queue only. `wanted` and `hand` run outside it, since they may call back
      // into the cache and the mutex is not recursive.
      std::lock_guard<std::mutex> lk(mu_);
      if (waiters_.empty()) {
        // Freed under the same mutex that guards queueing, so no waiter can slip in between the
        // check and this line and be left stranded.
        held_ = false;
        break;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    bool wanted = true;
    try {
      wanted = !next.wanted || next.wanted();
    } catch (...) {
      // A check that throws counts as withdrawn, because nothing may leave this noexcept function.
      wanted = false;
    }
    if (!wanted) {
      frame.again = true;
      continue;
    }
    try {
      // The lock passes straight to the next waiter: held_ stays true. A
      // waiter dropped or throwing gives it back through its guard, which
      // lands in `frame.again`.
      next.hand(Guard(this));
    } catch (...) {
      // The guard went with the unwinding and said so; nothing more to undo.
    }
  }
  t_releasing = frame.outer;
}

std::size_t ClientCache::test_only_waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return waiters_.size();
}

WempClient& ClientCache::client_for(const Guard& held, std::string_view base,
                                    std::shared_ptr<Pacer> pacer) {
  (void)held;  // proof of the lock; the slot is only touched under it
  if (!slot_ || slot_->first != base)
    slot_.emplace(std::string(base), std::make_unique<WempClient>(base, std::move(pacer)));
  return *slot_->second;
}

}  // namespace companion::wemp
