// The official-account collection service as a fake on 127.0.0.1: the form
// login (hands out "tok-1", "tok-2", ...), the Bearer check on every other
// request (401 with a "detail" object otherwise), default replies for each
// endpoint, scripted replies per path that take precedence, a record of every
// request, and the highest number of requests it saw in flight at once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testing_support {

class WempFake {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  WempFake(std::string user = "admin", std::string password = "qorvy@574")
      : user_(std::move(user)), password_(std::move(password)) {
    auto& s = server_.server();
    s.Post("/api/v1/wx/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      Flight f(*this);
      if (answer_scripted(req, res)) return;
      if (req.get_param_value("username") != user_ ||
          req.get_param_value("password") != password_) {
        res.set_content(R"({"code":40101,"message":"用户名或密码错误"})", "application/json");
        return;
      }
      std::lock_guard lk(mu_);
      token_ = "tok-" + std::to_string(++logins_);
      res.set_content(R"({"code":0,"message":"ok","data":{"access_token":")" + token_ + R"("}})",
                      "application/json");
    });
    auto any = [this](const httplib::Request& req, httplib::Response& res) {
      Flight f(*this);
      {
        std::lock_guard lk(mu_);
        targets_.push_back(req.method + " " + req.target);
      }
      if (!authorized(req, res)) return;
      if (answer_scripted(req, res)) return;
      std::lock_guard lk(mu_);
      auto it = defaults_.find(req.path);
      const std::string body = it != defaults_.end() ? it->second : R"({"code":0,"data":{}})";
      res.set_content(body, "application/json");
    };
    s.Get(R"(/api/v1/wx/.*)", any);
    s.Post(R"(/api/v1/wx/.*)", any);
    s.Put(R"(/api/v1/wx/.*)", any);
    s.Get(R"(/rss/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.matches[1];
      res.set_content(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>公众号 )" + id +
                          R"(</title><link>http://mp.test/)" + id +
                          R"(</link><item><title>第一篇 )" + id +
                          R"(</title><link>http://mp.test/)" + id + R"(/1</link><guid>)" + id +
                          R"(-1</guid></item></channel></rss>)",
                      "application/rss+xml");
    });
    s.Get("/static/qrcode.png", [](const httplib::Request&, httplib::Response& res) {
      // A 1x1 PNG.
      static const unsigned char png[] = {
          0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
          0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
          0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
          0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
          0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
      res.set_content(std::string(reinterpret_cast<const char*>(png), sizeof png), "image/png");
    });
    defaults_["/api/v1/wx/message_tasks"] = R"({"code":0,"data":{"list":[]}})";
  }

  void start() { server_.start(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }
  LocalHttpServer& http() { return server_; }

  // The reply of every later request to `path` (without query) that the
  // queue does not cover.
  void set_default(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    defaults_["/api/v1/wx" + path] = std::move(body);
  }
  // The next replies to `path`, in order, before the defaults apply again.
  void script(const std::string& path, Reply reply) {
    std::lock_guard lk(mu_);
    scripted_["/api/v1/wx" + path].push_back(std::move(reply));
  }
  // The service forgets its token: the next authorised request gets a 401.
  void expire_token() {
    std::lock_guard lk(mu_);
    token_.clear();
  }
  // Each request is held this long before its answer, to widen overlaps.
  void set_delay_ms(int ms) { delay_ms_ = ms; }

  int logins() const {
    std::lock_guard lk(mu_);
    return logins_;
  }
  int max_in_flight() const { return max_in_flight_; }
  // "METHOD /api/v1/wx/...?query" of every request but the logins, as sent.
  std::vector<std::string> targets() const {
    std::lock_guard lk(mu_);
    return targets_;
  }
  std::vector<LocalHttpServer::Hit> hits() const { return server_.hits(); }
  // The hits of `path` once there are `count` of them (a hit is recorded only
  // after its answer went out), or after 5 s.
  std::vector<LocalHttpServer::Hit> wait_for_hits_of(const std::string& path,
                                                     std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hits_of(path).size() < count && std::chrono::steady_clock::now() < deadline) {
      (void)server_.wait_for_hits(server_.hits().size() + 1,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()));
    }
    return hits_of(path);
  }
  // The hits of `path` (without query), in order.
  std::vector<LocalHttpServer::Hit> hits_of(const std::string& path) const {
    std::vector<LocalHttpServer::Hit> out;
    for (auto& h : server_.hits())
      if (h.path == "/api/v1/wx" + path) out.push_back(h);
    return out;
  }

 private:
  struct Flight {
    explicit Flight(WempFake& f) : fake(f) {
      const int now = ++fake.in_flight_;
      int seen = fake.max_in_flight_.load();
      while (now > seen && !fake.max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      if (fake.delay_ms_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fake.delay_ms_));
    }
    ~Flight() { --fake.in_flight_; }
    WempFake& fake;
  };

  bool authorized(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    if (!token_.empty() && req.get_header_value("Authorization") == "Bearer " + token_) return true;
    res.status = 401;
    res.set_content(R"({"detail":{"message":"未授权","code":401}})", "application/json");
    return false;
  }
  bool answer_scripted(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    auto it = scripted_.find(req.path);
    if (it == scripted_.end() || it->second.empty()) return false;
    Reply r = it->second.front();
    it->second.pop_front();
    res.status = r.status;
    res.set_content(r.body, "application/json");
    return true;
  }

  LocalHttpServer server_;
  std::string user_, password_;
  mutable std::mutex mu_;
  std::string token_;                                  // Guarded by mu_
  int logins_ = 0;                                     // Guarded by mu_
  std::map<std::string, std::string> defaults_;        // Guarded by mu_
  std::map<std::string, std::deque<Reply>> scripted_;  // Guarded by mu_
  std::vector<std::string> targets_;                   // Guarded by mu_
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> delay_ms_{0};
};

}  // namespace testing_support
