// A Miniflux server on 127.0.0.1 holding generated entries, for the account
// sync tests and benchmark. It checks what the real one checks: the
// X-Auth-Token (or Basic) authorization on every request, JSON bodies, and
// paging by limit and offset in id order. State changes are kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tests/support/http_server.h"

namespace testing_support {

// Registers its routes in the constructor, then answers requests on the server's threads while the
// test reads or steers the same state through the accessors, so what changes sits behind mu_. Each
// handler asks authorized() first and does nothing more when that has already written the 401.
// Entries are not stored: entry() composes each one from its id and the read_ and starred_ sets,
// so a change to those sets shows in the next answer. entry() takes mu_ itself, so a handler must
// not hold the lock when it calls it.
class MinifluxFake {
 public:
  // `entries` entries with ids 1.., spread round-robin over `feeds` feeds
  // (ids 1..), in categories "Cat 1".. of `per_category` feeds each.
  MinifluxFake(int feeds, int entries, std::string token = "tok", int per_category = 10)
      : token_(std::move(token)), feeds_(feeds), entries_(entries), per_category_(per_category) {
    auto& s = server_.server();
    s.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
      if (authorized(req, res)) res.set_content(R"({"id":1,"username":"u"})", "application/json");
    });
    s.Get("/v1/feeds", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      std::string out = "[";
      for (int f = 1; f <= feeds_; ++f) {
        // A deleted feed drops out of this list while the others keep their ids; its entries are
        // still served.
        if (removed_.contains(f)) continue;
        // Tests the text so far, not f > 1: with feed 1 removed, the first feed written would
        // otherwise follow a stray comma.
        if (out.size() > 1) out += ',';
        // Integer division makes the groups: with 10 per category, feed 10 gives 9 / 10 + 1 = 1
        // and feed 11 gives 10 / 10 + 1 = 2.
        const int cat = (f - 1) / per_category_ + 1;
        out += R"({"id":)" + std::to_string(f) + R"(,"feed_url":"https://feeds.test/)" +
               std::to_string(f) + R"(.xml","site_url":"https://site.test/)" + std::to_string(f) +
               R"(","title":"Feed )" + std::to_string(f) + R"(","category":{"id":)" +
               std::to_string(cat) + R"(,"title":"Cat )" + std::to_string(cat) + R"("}})";
      }
      res.set_content(out + "]", "application/json");
    });
    s.Get("/v1/entries", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      const int limit = std::stoi(req.get_param_value("limit"));
      const int offset = std::stoi(req.get_param_value("offset"));
      {
        // The lock ends with this block because entry() below locks mu_ again, and one thread must
        // not lock a std::mutex twice.
        std::lock_guard lock(mu_);
        offsets_.push_back(offset);
      }
      std::string out = R"({"total":)" + std::to_string(entries_) + R"(,"entries":[)";
      // Ids start at 1, so offset 100 and limit 50 of 120 entries give ids 101 to 120. An offset
      // at or past the end gives an empty array with the same total.
      for (int id = offset + 1; id <= std::min(entries_, offset + limit); ++id) {
        if (id > offset + 1) out += ',';
        out += entry(id);
      }
      res.set_content(out + "]}", "application/json");
    });
    s.Put("/v1/entries", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      // A refused update returns before it is recorded, so status_bodies() holds accepted ones
      // only.
      if (fail_status_updates_) {
        res.status = 500;
        return;
      }
      // The body is kept as received and not applied to read_; entries change to "read" through
      // set_read_on_server() alone.
      status_bodies_.push_back(req.body);
      res.status = 204;
    });
    s.Get(R"(/v1/entries/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      res.set_content(entry(std::stoi(req.matches[1])), "application/json");
    });
    s.Put(R"(/v1/entries/(\d+)/bookmark)",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, res)) return;
            std::lock_guard lock(mu_);
            const int id = std::stoi(req.matches[1]);
            // A toggle, not a set: erase() gives 0 when the id was not starred, and only then is
            // it inserted. A request sent twice restores the old state.
            if (!starred_.erase(id)) starred_.insert(id);
            res.status = 204;
          });
    s.Delete(R"(/v1/feeds/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      res.status = delete_status_;
      if (res.status == 200) res.set_content("OK", "text/plain");  // a body that is not JSON
      // Only a 2xx status removes the feed; with 404 or 500 set, it stays in the list.
      if (res.status / 100 == 2) removed_.insert(std::stoi(req.matches[1]));
    });
    // Started last, so that no request arrives before its route exists.
    server_.start();
  }

  std::string url() const { return server_.url("/"); }
  LocalHttpServer& http() { return server_; }
  std::vector<int> offsets() const {
    std::lock_guard lock(mu_);
    return offsets_;
  }
  std::vector<std::string> status_bodies() const {
    std::lock_guard lock(mu_);
    return status_bodies_;
  }
  bool starred(int id) const {
    std::lock_guard lock(mu_);
    return starred_.contains(id);
  }
  void set_read_on_server(int id) {
    std::lock_guard lock(mu_);
    read_.insert(id);
  }
  void fail_status_updates(bool on) {
    std::lock_guard lock(mu_);
    fail_status_updates_ = on;
  }
  // The status of DELETE /v1/feeds/{id}; the real server answers 204.
  void set_delete_status(int status) {
    std::lock_guard lock(mu_);
    delete_status_ = status;
  }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    // Counted before the check, so refused requests are in requests() too. The counter is atomic
    // because mu_ is not held here.
    ++requests_;
    if (req.get_header_value("X-Auth-Token") == token_) return true;
    res.status = 401;
    res.set_content(R"({"error_message":"Access Unauthorized"})", "application/json");
    return false;
  }

  std::string entry(int id) {
    std::lock_guard lock(mu_);
    // Round-robin from 1: with 3 feeds, entry 3 belongs to feed 3 and entry 4 to (4 - 1) % 3 + 1 =
    // 1. feeds_ must not be 0.
    const int feed = (id - 1) % feeds_ + 1;
    return R"({"id":)" + std::to_string(id) + R"(,"feed_id":)" + std::to_string(feed) +
           R"(,"title":"Entry )" + std::to_string(id) + R"(","url":"https://site.test/e/)" +
           std::to_string(id) + R"(","author":"A","content":"<p>Body of entry )" +
           std::to_string(id) + R"(</p>","published_at":"2024-01-02T03:04:05Z","status":")" +
           (read_.contains(id) ? "read" : "unread") + R"(","starred":)" +
           (starred_.contains(id) ? "true" : "false") + "}";
  }

  LocalHttpServer server_;
  std::string token_;
  int feeds_;
  int entries_;
  int per_category_;
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex mu_;
  std::vector<int> offsets_;                // Guarded by mu_
  std::vector<std::string> status_bodies_;  // Guarded by mu_
  std::set<int> starred_;                   // Guarded by mu_
  std::set<int> read_;                      // Guarded by mu_
  std::set<int> removed_;                   // Guarded by mu_
  bool fail_status_updates_ = false;        // Guarded by mu_
  int delete_status_ = 204;                 // Guarded by mu_
};

}  // namespace testing_support
