/*
 * Builds RSS feeds from seeded pseudo-random words and serves them over loopback HTTP. Everything
 * a response holds follows from the options, the feed number and the bound port, so no clock or
 * random device takes part. The order in start() matters: binding comes first because item links
 * carry the port, then the bodies and ETags are built, and only then does the listening thread
 * begin. From there the request handlers read those vectors without a lock, and the only state
 * they change is the two atomic counters.
 */
#include "bench/farm_server.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string_view>

#include "tests/support/listen_backlog.h"

namespace bench_farm {

namespace {

constexpr std::size_t kTextBytes = 2000;

// Half the words are common ones, the rest made of three random syllables:
// about as many distinct trigrams for the full-text index as real prose has.
constexpr std::array<std::string_view, 32> kCommon = {
    "the",  "of",    "and", "to",   "in",  "is",  "that", "for", "it",   "as",   "was",
    "with", "be",    "by",  "on",   "not", "he",  "this", "are", "or",   "his",  "from",
    "at",   "which", "but", "have", "an",  "had", "they", "you", "were", "their"};
constexpr std::array<std::string_view, 40> kSyllables = {
    "ka",  "lo",  "mer", "ti",  "van", "du",  "sel", "ra",  "qui", "bon", "te", "gra", "vi",  "nor",
    "pel", "ac",  "shu", "dri", "om",  "fen", "lu",  "cas", "zen", "ri",  "mo", "tha", "ber", "ix",
    "ul",  "pra", "es",  "wy",  "gol", "ne",  "sta", "fi",  "cor", "dal", "yu", "hem"};

// The state moves on by a constant before it is mixed, so a zero seed, which feed 0 gives its item
// 0, still yields varied output. Unsigned overflow wraps by definition, so a seed gives the same
// sequence everywhere.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Stops at the first word that reaches `bytes`, so the result is never shorter and at most 12
// bytes longer: a space, nine letters and three digits added to bytes - 1. Zero gives an empty
// string.
std::string words(SplitMix &rng, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    const std::uint64_t r = rng.next();
    if (r % 2 == 0) {
      // The lowest bit chose the kind of word; the index comes from bits 8 and up, so the two
      // choices stay apart.
      out += kCommon[(r >> 8) % kCommon.size()];
    } else {
      for (int k = 0; k < 3; ++k) out += kSyllables[(r >> (8 + 8 * k)) % kSyllables.size()];
    }
    if (rng.next() % 11 == 0) out += std::to_string(rng.next() % 1000);
  }
  return out;
}

// RFC 822 date, as RSS wants it.
std::string rfc822(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Fixed rather than read from the clock, so bodies and Last-Modified stay the same between runs.
constexpr std::time_t kNewest = 1'765'000'000;  // the first item of every feed

}  // namespace

std::string farm_words(std::uint64_t seed, std::size_t bytes) {
  SplitMix rng{seed};
  return words(rng, bytes);
}

std::string make_feed_body(std::size_t feed, std::size_t items, std::string_view origin,
                           std::string_view site_origin) {
  const std::string n = std::to_string(feed);
  std::string channel_origin(site_origin.empty() ? origin : site_origin);
  // Only the first mark is replaced: "host%N" becomes "host7" for feed 7.
  if (const auto mark = channel_origin.find("%N"); mark != std::string::npos)
    channel_origin.replace(mark, 2, n);
  std::string out;
  out.reserve(items * (kTextBytes + 400) + 400);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss "
      "version=\"2.0\"><channel>\n";
  const std::string site = std::string(origin) + "/site/" + n;
  out +=
      "<title>Farm feed " + n + "</title>\n<link>" + channel_origin + "/site/" + n + "/</link>\n";
  out += "<description>Generated feed " + n + "</description>\n";
  for (std::size_t i = 0; i < items; ++i) {
    // The feed number fills the high 32 bits and the item index the low ones, so feed 3, item 2
    // starts from 0x300000002. An item's text therefore does not depend on how many items the feed
    // has.
    SplitMix rng{(static_cast<std::uint64_t>(feed) << 32) | i};
    const std::string id = n + "-" + std::to_string(i);
    out += "<item><title>Item " + id + ": " + words(rng, 40) + "</title>";
    out += "<link>" + site + "/" + std::to_string(i) + "</link>";
    out += "<guid isPermaLink=\"false\">farm-" + id + "</guid>";
    out += "<pubDate>" + rfc822(kNewest - static_cast<std::time_t>(i) * 3600) + "</pubDate>";
    // Paragraphs of about 500 bytes, so the conversion to text has markup to
    // strip.
    out += "<description><![CDATA[";
    // Four rounds of at least 500 bytes each. The words hold only letters, digits and spaces, so
    // they cannot end the CDATA section early.
    for (std::size_t written = 0; written < kTextBytes; written += 500) {
      out += "<p>" + words(rng, 500) + "</p>";
    }
    out += "]]></description></item>\n";
  }
  out += "</channel></rss>\n";
  return out;
}

FarmServer::FarmServer(FarmOptions options) : options_(options) {
  last_modified_ = rfc822(kNewest);

  const int threads = options_.threads;
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_.Get(R"(/feed/(\d+)\.xml)", [this](const httplib::Request &req, httplib::Response &res) {
    // The sleep holds a pool thread and comes before the lookup, so 304 and 404 answers from this
    // route pay it too. With 32 threads and 20 ms, at most about 1,600 requests a second get
    // through.
    if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
    const std::size_t feed = std::stoul(req.matches[1]);
    if (feed >= bodies_.size()) {
      res.status = 404;
      return;
    }
    if (options_.validators) {
      res.set_header("ETag", etags_[feed]);
      res.set_header("Last-Modified", last_modified_);
      const bool etag_matches =
          req.has_header("If-None-Match") && req.get_header_value("If-None-Match") == etags_[feed];
      // The date counts only when no If-None-Match was sent, so a stale ETag gets the full body
      // even beside a matching date. Both validators are compared as exact text.
      const bool date_matches = !req.has_header("If-None-Match") &&
                                req.has_header("If-Modified-Since") &&
                                req.get_header_value("If-Modified-Since") == last_modified_;
      if (etag_matches || date_matches) {
        ++not_modified_;
        res.status = 304;
        return;
      }
    }
    ++full_;
    res.set_content(bodies_[feed], "application/rss+xml; charset=utf-8");
  });
}

// The thread must be joined before the members its handlers use are destroyed; destroying a
// joinable std::thread would end the program.
FarmServer::~FarmServer() { stop(); }

bool FarmServer::start() {
  port_ = testing_support::bind_with_backlog(server_, "127.0.0.1", options_.port);
  if (port_ == 0) return false;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  bodies_.reserve(options_.feeds);
  for (std::size_t f = 0; f < options_.feeds; ++f) {
    bodies_.push_back(make_feed_body(f, options_.items, origin, options_.site_origin));
    etags_.push_back("\"farm-" + std::to_string(f) + "-" + std::to_string(options_.items) + "\"");
  }
  // listen_after_bind blocks until the server is stopped, hence the thread. The wait below lets
  // start() return only once the server is running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
  return true;
}

void FarmServer::stop() {
  server_.stop();
  // After a join the thread is no longer joinable, so a second stop(), such as the destructor's,
  // passes over this.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FarmServer::urls() const {
  std::vector<std::string> out;
  out.reserve(options_.feeds);
  for (std::size_t f = 0; f < options_.feeds; ++f) {
    out.push_back("http://127.0.0.1:" + std::to_string(port_) + "/feed/" + std::to_string(f) +
                  ".xml");
  }
  return out;
}

bool FarmServer::write_urls(const std::filesystem::path &path) const {
  std::ofstream out(path, std::ios::trunc);
  for (const std::string &url : urls()) out << url << '\n';
  // Flushing first brings errors on buffered data into the stream state that is returned; a failed
  // open shows there too.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace bench_farm
