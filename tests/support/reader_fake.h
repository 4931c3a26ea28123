// A Google Reader API server (as FreshRSS speaks it) on 127.0.0.1 holding
// generated items, for the account sync tests and benchmark. It checks what
// the real one checks: ClientLogin with user "u" and password "p", the
// "GoogleLogin auth=" header on every API call, and the edit token "T" on
// every write (401 with X-Reader-Google-Bad-Token when it is stale). Items
// are paged by "n" with an offset continuation; edit-tag takes any number of
// "i" values and keeps the state it is given.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testing_support {

class ReaderFake {
 public:
  // One edit-tag post as received: its "i" values and the tag added or removed.
  struct EditTag {
    std::vector<std::string> ids;
    std::string add;
    std::string remove;
  };

  // `items` items with ids "item/1".., spread round-robin over `feeds` feeds
  // ("feed/1"..) in groups "Cat 1".. of `per_group` feeds each.
  ReaderFake(int feeds, int items, int per_group = 10)
      : feeds_(feeds), items_(items), per_group_(per_group) {
    auto& s = server_.server();
    s.Post("/accounts/ClientLogin", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (login_status_ != 200) {
        res.status = login_status_;
        res.set_content("Error=BadAuthentication\n", "text/plain");
        return;
      }
      if (req.get_param_value("Email") != "u" || req.get_param_value("Passwd") != "p") {
        res.status = 401;
        res.set_content("Error=BadAuthentication\n", "text/plain");
        return;
      }
      res.set_content("SID=u/1\nLSID=null\nAuth=u/T0K\n", "text/plain");
    });
    s.Get("/reader/api/0/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      ++token_requests_;
      res.set_content(edit_token(), "text/plain");
    });
    s.Get("/reader/api/0/subscription/list", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      std::string out = R"({"subscriptions":[)";
      for (int f = 1; f <= feeds_; ++f) {
        if (f > 1) out += ',';
        out +=
            R"({"id":"feed/)" + std::to_string(f) + R"(","title":"Feed )" + std::to_string(f) +
            R"(","url":"https://feeds.test/)" + std::to_string(f) +
            R"(.xml","htmlUrl":"https://site.test/","categories":[{"id":"user/-/label/x","label":")" +
            group_of(f) + R"("}]})";
      }
      res.set_content(out + "]}", "application/json");
    });
    s.Get("/reader/api/0/stream/contents/user/-/state/com.google/reading-list",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, res)) return;
            std::lock_guard lock(mu_);
            const int n = std::stoi(req.get_param_value("n"));
            const int from = req.has_param("c") ? std::stoi(req.get_param_value("c")) : 0;
            std::string out = R"({"items":[)";
            for (int id = from + 1; id <= std::min(items_, from + n); ++id) {
              if (id > from + 1) out += ',';
              out += item(id);
            }
            out += "]";
            if (from + n < items_) out += R"(,"continuation":")" + std::to_string(from + n) + "\"";
            res.set_content(out + "}", "application/json");
          });
    s.Post("/reader/api/0/edit-tag", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      std::lock_guard lock(mu_);
      if (req.get_param_value("T") != edit_token()) {
        res.status = 401;
        res.set_header("X-Reader-Google-Bad-Token", "true");
        res.set_content("Unauthorized!", "text/plain");
        return;
      }
      if (++edit_posts_ == cut_at_) {
        // The answer's head goes out, then the connection closes mid-body.
        res.set_content_provider(
            64, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      EditTag post{{}, req.get_param_value("a"), req.get_param_value("r")};
      for (std::size_t i = 0; i < req.get_param_value_count("i"); ++i) {
        post.ids.push_back(req.get_param_value("i", i));
        apply(post.ids.back(), post.add, true);
        apply(post.ids.back(), post.remove, false);
      }
      edit_tags_.push_back(std::move(post));
      res.set_content("OK", "text/plain");
    });
    s.Post("/reader/api/0/subscription/edit",
           [this](const httplib::Request& req, httplib::Response& res) {
             if (!authorized(req, res)) return;
             std::lock_guard lock(mu_);
             if (req.get_param_value("T") != edit_token()) {
               res.status = 401;
               return;
             }
             res.status = subscribe_status_;
             if (res.status == 200) res.set_content("OK", "text/plain");
           });
    // Answers go out at once, as a real server's do: with Nagle's wait the
    // short body after an answer's head waits for the client's delayed ACK,
    // and every small write would cost some 40 ms that no real server adds.
    server_.start("127.0.0.1", [](socket_t sock) {
      httplib::default_socket_options(sock);
      int yes = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    });
  }

  std::string url() const { return server_.url("/"); }
  LocalHttpServer& http() { return server_; }

  std::vector<EditTag> edit_tags() const {
    std::lock_guard lock(mu_);
    return edit_tags_;
  }
  int token_requests() const {
    std::lock_guard lock(mu_);
    return token_requests_;
  }
  bool read(int id) const {
    std::lock_guard lock(mu_);
    return read_.contains(id);
  }
  bool starred(int id) const {
    std::lock_guard lock(mu_);
    return starred_.contains(id);
  }
  std::uint64_t requests() const { return requests_.load(); }
  // Every feed of group `from` is listed in group `to` from now on.
  void rename_group(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    renamed_[from] = to;
    for (auto& [name, target] : renamed_)
      if (target == from) target = to;
  }
  // Tokens handed out so far stop working.
  void expire_edit_tokens() {
    std::lock_guard lock(mu_);
    ++token_generation_;
  }
  // The `n`-th edit-tag post from now (1-based) is cut off mid-answer and
  // not applied.
  void cut_edit_tag(int n) {
    std::lock_guard lock(mu_);
    cut_at_ = edit_posts_ + n;
  }
  void set_login_status(int status) {
    std::lock_guard lock(mu_);
    login_status_ = status;
  }
  void set_subscribe_status(int status) {
    std::lock_guard lock(mu_);
    subscribe_status_ = status;
  }

 private:
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    if (req.get_header_value("Authorization") == "GoogleLogin auth=u/T0K") return true;
    res.status = 401;
    res.set_content("Unauthorized!", "text/plain");
    return false;
  }
  // Guarded by mu_ (the helpers below too).
  std::string edit_token() const { return "ET" + std::to_string(token_generation_); }
  std::string group_of(int feed) const {
    std::string name = "Cat " + std::to_string((feed - 1) / per_group_ + 1);
    if (auto it = renamed_.find(name); it != renamed_.end()) return it->second;
    return name;
  }
  void apply(const std::string& id, const std::string& tag, bool on) {
    if (!id.starts_with("item/") || tag.empty()) return;
    const int n = std::stoi(id.substr(5));
    std::set<int>& set = tag.ends_with("/read") ? read_ : starred_;
    if (on) {
      set.insert(n);
    } else {
      set.erase(n);
    }
  }
  std::string item(int id) const {
    const int feed = (id - 1) % feeds_ + 1;
    std::string categories = R"("user/-/state/com.google/reading-list")";
    if (read_.contains(id)) categories += R"(,"user/-/state/com.google/read")";
    if (starred_.contains(id)) categories += R"(,"user/-/state/com.google/starred")";
    return R"({"id":"item/)" + std::to_string(id) + R"(","title":"Item )" + std::to_string(id) +
           R"(","published":1700000000,"alternate":[{"href":"https://site.test/i/)" +
           std::to_string(id) + R"("}],"origin":{"streamId":"feed/)" + std::to_string(feed) +
           R"("},"summary":{"content":"<p>Body )" + std::to_string(id) +
           R"(</p>"},"categories":[)" + categories + "]}";
  }

  LocalHttpServer server_;
  int feeds_;
  int items_;
  int per_group_;
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::string> renamed_;  // Guarded by mu_
  std::vector<EditTag> edit_tags_;              // Guarded by mu_
  std::set<int> read_;                          // Guarded by mu_
  std::set<int> starred_;                       // Guarded by mu_
  int token_requests_ = 0;                      // Guarded by mu_
  int token_generation_ = 0;                    // Guarded by mu_
  int edit_posts_ = 0;                          // Guarded by mu_
  int cut_at_ = 0;                              // Guarded by mu_
  int login_status_ = 200;                      // Guarded by mu_
  int subscribe_status_ = 200;                  // Guarded by mu_
};

}  // namespace testing_support
