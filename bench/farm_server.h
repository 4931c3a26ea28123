// A farm of generated RSS feeds served on 127.0.0.1 for the refresh benchmarks:
// `feeds` feeds of `items` items each with about 2 KB of text per item, the
// same bytes at every run. Each request waits `delay` before it is answered,
// like a slow far server. With validators on, every feed has an ETag and a
// Last-Modified and a request that carries a matching one gets 304. Start and
// stop from one thread; the counters may be read from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench_farm {

struct FarmOptions {
  std::size_t feeds = 200;
  std::size_t items = 50;
  std::chrono::milliseconds delay{20};
  bool validators = true;
  int port = 0;      // 0: a free port
  int threads = 32;  // requests served at once, so the delay does not queue them
  // The origin the channel links name ("%N" becomes the feed's number); empty:
  // the farm's own, which answers every path with 404.
  std::string site_origin;
};

// About `bytes` bytes of words, the same for the same seed: the farm's item
// text.
std::string farm_words(std::uint64_t seed, std::size_t bytes);

// The body of feed `feed` (0-based) as served from `origin` ("http://host:port"):
// an RSS 2.0 document, the same for the same arguments. Its channel link names
// `site_origin` with "%N" replaced by the feed's number, or `origin` when empty.
std::string make_feed_body(std::size_t feed, std::size_t items, std::string_view origin,
                           std::string_view site_origin = {});

class FarmServer {
 public:
  explicit FarmServer(FarmOptions options);
  ~FarmServer();
  FarmServer(const FarmServer &) = delete;
  FarmServer &operator=(const FarmServer &) = delete;

  // Binds and serves on a background thread; false when the port cannot be
  // bound.
  bool start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}/feed/{i}.xml" for every feed, in order.
  std::vector<std::string> urls() const;
  // Writes urls(), one a line. False on an I/O failure.
  bool write_urls(const std::filesystem::path &path) const;

  std::size_t full_responses() const { return full_.load(); }
  std::size_t not_modified_responses() const { return not_modified_.load(); }

 private:
  // Constant after construction
  FarmOptions options_;
  std::string last_modified_;
  // Constant once start() has bound the port
  std::vector<std::string> bodies_;
  std::vector<std::string> etags_;

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<std::size_t> full_{0};
  std::atomic<std::size_t> not_modified_{0};
};

}  // namespace bench_farm
