// A Tiny Tiny RSS API on 127.0.0.1 for the account sync tests. It checks what
// the real one checks: one JSON body per POST to "api/", a login with user and
// password, and the session id ("sid") on every later call, answering
// {"status":1} otherwise. Headlines are paged by "limit" and "skip"; what the
// client sends to change state is recorded.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testing_support {

class TtrssFake {
 public:
  // `headlines` headlines with ids 1.., all of feed 1 ("Feed 1" in category
  // "News").
  explicit TtrssFake(int headlines) : headlines_(headlines) {
    server_.server().Post("/api/", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::lock_guard lock(mu_);
      if (body.is_object() && body.value("op", "") == "subscribeToFeed" &&
          body.value("sid", "") == "SID1") {
        res.set_content(subscribe_reply_, "application/json");  // as written, not re-encoded
        return;
      }
      res.set_content(answer(body).dump(), "application/json");
    });
    server_.start();
  }

  std::string url() const { return server_.url("/"); }
  LocalHttpServer& http() { return server_; }
  std::vector<int> skips() const {
    std::lock_guard lock(mu_);
    return skips_;
  }
  // The updateArticle calls as "article_ids field mode".
  std::vector<std::string> updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<nlohmann::json> unsubscribed() const {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }
  // The whole reply to subscribeToFeed.
  void set_subscribe_reply(std::string reply) {
    std::lock_guard lock(mu_);
    subscribe_reply_ = std::move(reply);
  }

 private:
  nlohmann::json answer(const nlohmann::json& body) {
    const auto refuse =
        nlohmann::json{{"seq", 0}, {"status", 1}, {"content", {{"error", "NOT_LOGGED_IN"}}}};
    const auto ok = [](nlohmann::json content) {
      return nlohmann::json{{"seq", 0}, {"status", 0}, {"content", std::move(content)}};
    };
    if (!body.is_object() || !body.contains("op")) return refuse;
    const std::string op = body.value("op", "");
    if (op == "login") {
      if (body.value("user", "") != "u" || body.value("password", "") != "p") return refuse;
      return ok({{"session_id", "SID1"}, {"api_level", 15}});
    }
    if (body.value("sid", "") != "SID1") return refuse;
    if (op == "getCategories") return ok(nlohmann::json::parse(R"([{"id":1,"title":"News"}])"));
    if (op == "getFeeds") {
      return ok(nlohmann::json::parse(
          R"([{"id":-1,"title":"Starred articles","cat_id":-1},
              {"id":1,"title":"Feed 1","feed_url":"https://feeds.test/1.xml","cat_id":1}])"));
    }
    if (op == "getHeadlines") {
      const int limit = body.value("limit", 0);
      const int skip = body.value("skip", 0);
      skips_.push_back(skip);
      nlohmann::json list = nlohmann::json::array();
      for (int id = skip + 1; id <= std::min(headlines_, skip + limit); ++id) {
        list.push_back({{"id", id},
                        {"feed_id", 1},
                        {"title", "Headline " + std::to_string(id)},
                        {"unread", true},
                        {"marked", false},
                        {"updated", 1700000000}});
      }
      return ok(std::move(list));
    }
    if (op == "updateArticle") {
      updates_.push_back(body["article_ids"].dump() + " " + body["field"].dump() + " " +
                         body["mode"].dump());
      return ok({{"status", "OK"}, {"updated", 1}});
    }
    if (op == "unsubscribeFeed") {
      unsubscribed_.push_back(body["feed_id"]);
      return ok({{"status", "OK"}});
    }
    return refuse;
  }

  LocalHttpServer server_;
  int headlines_;
  mutable std::mutex mu_;
  std::vector<int> skips_;                    // Guarded by mu_
  std::vector<std::string> updates_;          // Guarded by mu_
  std::vector<nlohmann::json> unsubscribed_;  // Guarded by mu_
  // Guarded by mu_
  std::string subscribe_reply_ = R"({"seq":0,"status":0,"content":{"status":{"code":1}}})";
};

}  // namespace testing_support
