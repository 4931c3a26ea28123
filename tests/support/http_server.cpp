#include "tests/support/http_server.h"

#include <stdexcept>

#include "tests/support/listen_backlog.h"

namespace testing_support {

LocalHttpServer::LocalHttpServer() {
  // Number requests as they arrive: requests on different connections are
  // logged by different threads, so log order alone can swap them.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // The library would answer "Accept-Encoding: br" with brotli at its
    // slowest quality, seconds per megabyte on a loaded machine: tests serve
    // bodies as written (compressed ones say so themselves), and the hit
    // still shows the header the client sent.
    std::optional<std::string> accept_encoding;
    auto& mutable_req = const_cast<httplib::Request&>(req);
    if (auto it = mutable_req.headers.find("Accept-Encoding"); it != mutable_req.headers.end()) {
      accept_encoding = it->second;
      mutable_req.headers.erase(it);
    }
    std::lock_guard lock(mu_);
    arrival_[&req] = Arrival{next_arrival_++, std::move(accept_encoding)};
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A hit is published once its response has gone out, in arrival order.
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::uint64_t seq = next_arrival_++;
    Hit hit{req.method, req.path, req.headers, req.body, res.status};
    if (auto it = arrival_.find(&req); it != arrival_.end()) {
      seq = it->second.seq;
      if (it->second.accept_encoding)
        hit.headers.emplace("Accept-Encoding", *it->second.accept_encoding);
      arrival_.erase(it);
    }
    auto pos = hits_.begin();
    auto seq_pos = hit_seq_.begin();
    while (seq_pos != hit_seq_.end() && *seq_pos < seq) ++pos, ++seq_pos;
    hits_.insert(pos, std::move(hit));
    hit_seq_.insert(seq_pos, seq);
    hit_added_.notify_all();
  });
}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::start(const std::string& host) {
  start(host, httplib::default_socket_options);
}

void LocalHttpServer::start(const std::string& host, httplib::SocketOptions options) {
  host_ = host;
  port_ = testing_support::bind_with_backlog(server_, host, 0, std::move(options));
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
  hit_seq_.clear();
}

}  // namespace testing_support
