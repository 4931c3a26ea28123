// The client of the official-account collection service in the `we-mp-rss`
// container, and the operations every official-account command runs through
// it. One WempClient per base address; requests go to
// "{base}/api/v1/wx{path}" with a Bearer token from the form login (the
// build's service login, never logged or returned), connection failures get
// 10 attempts 2 s apart (through the Pacer), and a 401 gets one re-login.
// A client is used by one caller at a time: ClientCache hands it out only
// under its lock, which a command holds through its whole exchange.
// Operations block the calling thread (a runtime worker counts it as a wait).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/companion/pacer.h"
#include "core/companion/wemp_records.h"
#include "core/error/error.h"
#include "core/http/client.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "core/runtime/runtime.h"
#include "core/util/utf8.h"

namespace companion::wemp {

inline constexpr int kAttempts = 10;
inline constexpr std::chrono::milliseconds kRetryPause{2000};
inline constexpr long kRequestTimeoutMs = 120000;
inline constexpr std::string_view kDefaultBase = "http://localhost:8001";

// Trimmed, without trailing "/", the default when empty, "http://" in front
// unless it starts with "http://" or "https://" (byte for byte).
std::string normalise_base(std::string_view base);

// The service's login; the build's settings unless a test names others.
struct Credentials {
  std::string user;
  std::string password;
};
Credentials build_credentials();

class WempClient {
 public:
  WempClient(std::string_view base, std::shared_ptr<Pacer> pacer,
             Credentials credentials = build_credentials());

  const std::string& base() const { return base_; }
  const std::optional<std::string>& token() const { return token_; }
  void set_token(std::optional<std::string> token) { token_ = std::move(token); }
  // None only when libcurl could not set up even a default client.
  const std::optional<http::client::Client>& http() const { return http_; }
  Pacer& pacer() const { return *pacer_; }
  const Credentials& credentials() const { return credentials_; }

 private:
  // Constant after construction
  std::string base_;
  std::optional<http::client::Client> http_;
  std::shared_ptr<Pacer> pacer_;
  Credentials credentials_;
  // Changed by logins and 401s; the caller holds the client exclusively.
  std::optional<std::string> token_;
};

// The reply reader: the envelope's data, or Wemp with the envelope's message,
// "服务返回空数据", a "detail" text, or "服务返回异常：{first 120 chars}".
template <class T>
Result<T> read_reply(std::string_view body);

// Sends `request` (made afresh for each attempt) under the retry rule. A
// failure after the reply's head arrived is Net; any other failure is Wemp
// "连接本地服务失败：{}（服务可能还在启动，请稍候再试）".
Result<http::client::Response> send_with_retry(const WempClient& client,
                                               const http::client::Request& request);

// Logs in and caches the token; the token is unchanged on failure.
Result<void> login(WempClient& client);

// The reply of an authenticated request (after at most one re-login on 401),
// not yet read. `body` is JSON text, sent when `method` is not GET.
Result<http::client::Response> send_authed(WempClient& client, std::string_view method,
                                           std::string_view path,
                                           std::optional<std::string> body = std::nullopt);

template <class T>
Result<T> get_authed(WempClient& client, std::string_view path) {
  auto reply = TRY(send_authed(client, "GET", path));
  return read_reply<T>(reply.body);
}
template <class T>
Result<T> post_authed(WempClient& client, std::string_view path, std::string body) {
  auto reply = TRY(send_authed(client, "POST", path, std::move(body)));
  return read_reply<T>(reply.body);
}
template <class T>
Result<T> put_authed(WempClient& client, std::string_view path) {
  auto reply = TRY(send_authed(client, "PUT", path));
  return read_reply<T>(reply.body);
}

// ---- Operations of the commands ----

// "configured" is the JSON true in the data of GET /weread.
Result<bool> auth_status(WempClient& client);
// The QR image address under the client's base, with "t" the Unix seconds.
Result<std::string> qr_start(WempClient& client);
// The login flag and the service's text; a completed login sends /weread/qr/over.
Result<QrStatusReply> qr_status(WempClient& client);
// The whole bookshelf in the service's order.
Result<std::vector<WereadBook>> bookshelf(WempClient& client);
// The entries whose book_id begins with "MP_WXS_" (case-sensitive).
std::vector<WereadBook> keep_official_ids(std::vector<WereadBook> books);
// The service's id of the added account; an empty id is a Wemp error.
Result<std::string> add_mp(WempClient& client, const MpFromArticle& mp);
Result<void> collect_book(WempClient& client, const WereadBook& book);
Result<MpFromArticle> mp_by_article(WempClient& client, std::string_view url);
// Creates the automatic collection task when the service has none with a
// schedule; fails only with the creation's error.
Result<void> ensure_collect_task(WempClient& client);

// The cached client and the base text (exactly as passed) it was made for,
// behind a lock that serves its waiters first come, first served: QR polls
// queued behind a command deep in its retries go through in the order sent.
// A waiter of lock_then() is a parked continuation, not a thread, so any
// number of queued commands leave the runtime's workers free.
class ClientCache {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;  // owns nothing
    Guard(Guard&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    bool owns_lock() const { return cache_ != nullptr; }
    void unlock();  // early release; nothing when owning nothing

   private:
    friend class ClientCache;
    explicit Guard(ClientCache* cache) : cache_(cache) {}
    ClientCache* cache_ = nullptr;
  };
  using Continuation = std::function<void(Guard)>;

  // Runs `then` with the lock: on this thread when it is free, otherwise as a
  // task of `rt` once the earlier holders are done. No thread waits meanwhile.
  // Dropped with its place in the queue when `rt` shuts down (or its task
  // cannot be spawned); the lock then passes on. `wanted`, when given, is
  // asked as the waiter's turn comes: false (its caller has gone) withdraws
  // it, and the lock passes on without running it.
  void lock_then(runtime::Runtime& rt, Continuation then, std::function<bool()> wanted = {});
  // Held from before client_for() until the command's last reply is read.
  // Waits on the calling thread (a wait on a runtime worker).
  Guard lock();
  // The cached client when it was made for `base` byte for byte, else a new
  // one that replaces it. `held` must be a guard of this cache.
  WempClient& client_for(const Guard& held, std::string_view base, std::shared_ptr<Pacer> pacer);

  std::size_t test_only_waiting() const;

 private:
  struct Waiter {
    Continuation hand;
    std::function<bool()> wanted;  // empty: always
  };
  // Takes the lock for `then` at once, or queues it; true when taken.
  bool take_or_queue(Waiter& then);
  // Hands the lock to the next waiter that takes it, or frees it. A loop, not
  // a recursion: a hand-over that gives the lock straight back (a dropped or
  // throwing continuation) goes on with the next waiter. Never throws.
  void release() noexcept;

  mutable std::mutex mu_;
  bool held_ = false;           // Guarded by mu_
  std::deque<Waiter> waiters_;  // Guarded by mu_
  // Guarded by the lock above (a Guard), not by mu_.
  std::optional<std::pair<std::string, std::unique_ptr<WempClient>>> slot_;
};

namespace detail {
// The failure text of a reply that is not the envelope.
std::string unreadable_reply_text(std::string_view text);
}  // namespace detail

template <class T>
Result<T> read_reply(std::string_view body) {
  const std::string text = util::utf8::to_valid(body);
  auto envelope = json::read_text<ApiResp<T>>(text);
  if (!envelope.ok()) return Error::wemp(detail::unreadable_reply_text(text));
  if (envelope->code != 0) return Error::wemp(std::move(envelope->message));
  if (!envelope->data) return Error::wemp("服务返回空数据");
  return std::move(*envelope->data);
}

}  // namespace companion::wemp
