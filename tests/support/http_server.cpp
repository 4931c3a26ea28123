#include "tests/support/http_server.h"

#include <stdexcept>

namespace testing_support {

LocalHttpServer::LocalHttpServer() {
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard lock(mu_);
    hits_.push_back(Hit{req.method, req.path, req.headers, req.body, res.status});
    hit_added_.notify_all();
  });
}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::start(const std::string& host) {
  host_ = host;
  port_ = server_.bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("could not bind a test server on " + host);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

void LocalHttpServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string LocalHttpServer::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

std::vector<LocalHttpServer::Hit> LocalHttpServer::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

std::vector<LocalHttpServer::Hit> LocalHttpServer::wait_for_hits(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  hit_added_.wait_for(lock, timeout, [&] { return hits_.size() >= count; });
  return hits_;
}

std::size_t LocalHttpServer::hit_count(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& h : hits_)
    if (h.path == path) ++n;
  return n;
}

void LocalHttpServer::clear_hits() {
  std::lock_guard lock(mu_);
  hits_.clear();
}

}  // namespace testing_support
