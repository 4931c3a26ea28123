/*
 * Exercises the lookup of two query ids and of an IPv4 address for the API host, using loopback
 * HTTP servers and raw TCP sockets as peers. The ids come from a JSON document, with a built-in
 * pair as fallback. The address comes from a DNS-over-HTTPS reply whose candidates are probed by a
 * TCP connect. Tests on the fixture set the canned replies and the config first, then run one
 * lookup at a time against them. The last tests use events shared between server threads to show
 * that the combined lookup overlaps its two halves and that a stalled document is abandoned.
 */
#include "core/companion/xlookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/runtime/runtime.h"
#include "tests/support/http_server.h"

namespace core_companion_xlookup_test {

namespace xlookup = companion::xlookup;
using std::chrono::milliseconds;

// Fallback pair in the order the fetch returns it: the UserByScreenName id, then the UserTweets
// id.
const std::pair<std::string, std::string> kBuiltin{"KybxDj9RrADIITXlGG8kpw",
                                                   "jeAA-59Y9FL7FmjgBNIVPw"};

// A TCP socket bound to `address`:`port` (0: any), listening with `backlog`
// when asked.
class Socket {
 public:
  // A negative backlog binds without listening, so connects to the port are refused, while 0
  // listens with the shortest queue. Failure to bind or listen is only recorded, so a test has to
  // check ok() before relying on the port.
  Socket(const char* address, std::uint16_t port, int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (backlog < 0 || ::listen(fd_, backlog) == 0);
    // Reads the address back because with port 0 the kernel picks the port during bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Socket() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// Non-blocking connect to address:port; true once it completes within `wait`.
int connect_to(const char* address, std::uint16_t port, milliseconds wait, bool* completed) {
  // Non-blocking, so connect returns at once and the poll below sets the time limit. The
  // descriptor is returned whether or not the connect completed, and the caller must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The socket turns writable when the handshake ends. Poll also returns 1 for a connect that
  // failed, so only an unanswered SYN leaves `completed` false.
  pollfd pfd{fd, POLLOUT, 0};
  *completed = ::poll(&pfd, 1, static_cast<int>(wait.count())) == 1;
  return fd;
}

// A listener that never accepts, its queue filled until handshakes stop
// completing: further SYNs are dropped, so a connect neither fails nor ends.
class FullBacklog {
 public:
  explicit FullBacklog(const char* address) : socket_(address, 0, 0) {
    for (int i = 0; i < 16; ++i) {
      bool completed = false;
      clients_.push_back(connect_to(address, socket_.port(), milliseconds(200), &completed));
      // The first connect still pending after 200 ms shows that the queue is full. Its descriptor
      // is kept with the others, since closing clients early could change the state of the queue.
      // If all 16 connects complete, full_ stays false and the test's assertion stops it.
      if (!completed) {
        full_ = true;
        break;
      }
    }
  }
  ~FullBacklog() {
    for (int fd : clients_) ::close(fd);
  }
  bool full() const { return socket_.ok() && full_; }
  std::uint16_t port() const { return socket_.port(); }

 private:
  Socket socket_;
  std::vector<int> clients_;
  bool full_ = false;
};

// Fixture with one HTTP server playing both the id document host and the resolver. The handlers
// read doc_status_, doc_ and dns_ when a request arrives, so a test can change the reply between
// lookups without registering handlers again.
class XLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/API.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = doc_status_;
      res.set_content(doc_, "application/json");
    });
    server_.server().Get("/dns-query", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(dns_, "application/dns-json");
    });
    server_.start();
    config_.query_id_url = server_.url("/API.json");
    // Base address only: the lookup itself adds /dns-query, as the recorded hit path confirms.
    config_.resolver = "http://127.0.0.1:" + std::to_string(server_.port());
    config_.api_host = "api.x.test";
    config_.probe_deadline = milliseconds(300);
  }

  // Wraps the records in a successful DNS JSON reply. In nlohmann brace lists, a list made up only
  // of pairs that start with a string becomes an object and other lists become arrays, so
  // {{{"type", 1}, {"data", "x"}}} arrives as an array holding one object.
  void serve_answers(const nlohmann::json& answer) {
    dns_ = nlohmann::json{{"Status", 0}, {"Answer", answer}}.dump();
  }

  testing_support::LocalHttpServer server_;
  xlookup::LookupConfig config_;
  int doc_status_ = 200;
  std::string doc_;
  std::string dns_;
};

// Two usable ids are taken together, otherwise both are replaced. With only UserByScreenName
// present, "u1" is dropped and the whole built-in pair comes back. Ids are not trimmed: " " is
// accepted, while "" is treated as missing.
TEST_F(XLookupTest, QueryIdsComeWholeFromTheDocumentOrWholeFromTheBuiltins) {
  struct Row {
    const char* name;
    int status;
    std::string doc;
    std::pair<std::string, std::string> want;
  } rows[] = {
      {"both ids",
       200,
       R"({"graphql":{"UserByScreenName":{"queryId":"u1"},"UserTweets":{"queryId":"t1"},"Other":1}})",
       {"u1", "t1"}},
      {"a space is an id",
       200,
       R"({"graphql":{"UserByScreenName":{"queryId":" "},"UserTweets":{"queryId":"t1"}}})",
       {" ", "t1"}},
      {"404 page", 404, "<html>not found</html>", kBuiltin},
      {"only one id: never a mixture", 200, R"({"graphql":{"UserByScreenName":{"queryId":"u1"}}})",
       kBuiltin},
      {"empty id", 200,
       R"({"graphql":{"UserByScreenName":{"queryId":""},"UserTweets":{"queryId":"t1"}}})",
       kBuiltin},
      {"id not a string", 200,
       R"({"graphql":{"UserByScreenName":{"queryId":7},"UserTweets":{"queryId":"t1"}}})", kBuiltin},
      {"graphql not an object", 200, R"({"graphql":[]})", kBuiltin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    doc_status_ = row.status;
    doc_ = row.doc;
    EXPECT_EQ(xlookup::fetch_x_query_ids(config_), row.want);
  }
  // Covers a failed connection rather than a bad reply, as port 1 normally has no listener.
  config_.query_id_url = "http://127.0.0.1:1/API.json";
  EXPECT_EQ(xlookup::fetch_x_query_ids(config_), kBuiltin);
}

TEST(DohAnswers, OnlyIntegerTypeOneWithStringDataCounts) {
  const auto answer = nlohmann::json::parse(R"([
    {"type":5,"data":"alias.example."},
    {"type":1,"data":"192.0.2.1"},
    {"type":"1","data":"192.0.2.2"},
    {"type":1.0,"data":"192.0.2.3"},
    {"data":"192.0.2.4"},
    {"type":1,"data":7},
    "not an object",
    {"type":1,"data":"192.0.2.5"}])");
  EXPECT_EQ(xlookup::doh_ipv4_answers(answer),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.5"}));
  EXPECT_TRUE(xlookup::doh_ipv4_answers(nlohmann::json::object()).empty());
}

TEST_F(XLookupTest, ResolverIsAskedForTheApiHostInJsonForm) {
  Socket open("127.0.0.1", 0, 8);
  ASSERT_TRUE(open.ok());
  config_.probe_port = open.port();
  serve_answers({{{"type", 1}, {"data", "127.0.0.1"}}});
  EXPECT_EQ(xlookup::resolve_x_api_ip(config_), "127.0.0.1");
  const auto hits = server_.wait_for_hits(1);
  // Must stop the test on failure, because hits[0] is read next.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/dns-query");
  auto accept = hits[0].headers.find("accept");
  ASSERT_NE(accept, hits[0].headers.end());
  EXPECT_EQ(accept->second, "application/dns-json");
}

TEST_F(XLookupTest, SilentCandidateIsGivenUpAtItsDeadlineAndTheNextOneWins) {
  FullBacklog silent("127.0.0.2");
  ASSERT_TRUE(silent.full()) << "the listener's queue could not be filled";
  // The config holds a single probe port for all candidates, so this listener has to take the same
  // port number on another loopback address.
  Socket open("127.0.0.1", silent.port(), 8);
  ASSERT_TRUE(open.ok()) << "port " << silent.port() << " is taken on 127.0.0.1";
  config_.probe_port = silent.port();
  serve_answers({{{"type", 5}, {"data", "alias.example."}},
                 {{"type", 1}, {"data", "127.0.0.2"}},
                 {{"type", 1}, {"data", "127.0.0.1"}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xlookup::resolve_x_api_ip(config_), "127.0.0.1");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the silent candidate was really waited for: the lookup takes at
  // least 300 ms, yet stays well under 3 s.
  EXPECT_GE(took, config_.probe_deadline);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(XLookupTest, RefusingCandidateIsGivenUpAtOnce) {
  Socket open("127.0.0.1", 0, 8);
  ASSERT_TRUE(open.ok());
  config_.probe_port = open.port();
  // Far above the 2 s limit checked below, so a lookup that sat out the deadline on a refused
  // connect would fail the test.
  config_.probe_deadline = milliseconds(5000);
  // Nothing listens on 127.0.0.3 at that port: refused at once.
  serve_answers({{{"type", 1}, {"data", "127.0.0.3"}}, {{"type", 1}, {"data", "127.0.0.1"}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xlookup::resolve_x_api_ip(config_), "127.0.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(XLookupTest, NoAddressWhenNothingAnswers) {
  // Holding the port bound keeps another process from listening there while the last row probes
  // it.
  Socket closed("127.0.0.1", 0, -1);  // bound, not listening: refuses
  config_.probe_port = closed.port();
  struct Row {
    const char* name;
    std::string body;
  } rows[] = {
      {"not JSON", "<html>"},
      {"not an object", "[1]"},
      {"no Answer", R"({"Status":3})"},
      {"Answer not an array", R"({"Answer":{}})"},
      {"empty Answer", R"({"Answer":[]})"},
      {"every candidate refuses", R"({"Answer":[{"type":1,"data":"127.0.0.1"}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dns_ = row.body;
    EXPECT_EQ(xlookup::resolve_x_api_ip(config_), std::nullopt);
  }
  // Here the resolver itself cannot be reached, so there is no body to parse.
  config_.resolver = "http://127.0.0.1:1";
  EXPECT_EQ(xlookup::resolve_x_api_ip(config_), std::nullopt);
}

// Each peer of the lookups holds its reply until it has seen the other
// lookup at work, for kMeetWithin at most: lookups made one after the other
// never meet, so one of their peers gives up waiting.
class Rendezvous {
 public:
  static constexpr milliseconds kMeetWithin{5000};
  // kReleased: the test is done with a peer that holds its reply.
  enum Event { kDocumentAsked, kProbed, kReleased, kEvents };

  // Events stay set once marked, so a mark that comes before the matching wait is not lost.
  void mark(Event event) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      happened_[event] = true;
    }
    changed_.notify_all();
  }
  // Waits for `event` until kMeetWithin has passed, and notes whether it came.
  void wait(Event event) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is checked before sleeping and again on each wakeup, and mu_ is released
    // during the sleep so that mark() can get in. The result is the predicate's final value, false
    // after a timeout.
    met_[event] = changed_.wait_for(lk, kMeetWithin, [&] { return happened_[event]; });
  }
  // True when a wait for `event` saw it come.
  bool met(Event event) {
    std::lock_guard<std::mutex> lk(mu_);
    return met_[event];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool happened_[kEvents] = {};  // Guarded by mu_
  bool met_[kEvents] = {};       // Guarded by mu_
};

// The expected chain is: document requested, resolver answers, address probed, document sent. If
// the ids were fetched first, the document handler would time out waiting for kProbed. If the
// address came first, the resolver would time out waiting for kDocumentAsked. The returned values
// could still be right in either case, so the met() checks are what prove the overlap.
TEST(XBridgeParams, DocumentIsFetchedConcurrentlyWithTheResolveAndTheProbe) {
  // Declared before the servers so that it outlives them, as their handlers capture it by
  // reference.
  Rendezvous meet;
  // The document is not sent before the address probe has connected...
  testing_support::LocalHttpServer documents;
  documents.server().Get("/API.json", [&](const httplib::Request&, httplib::Response& res) {
    meet.mark(Rendezvous::kDocumentAsked);
    meet.wait(Rendezvous::kProbed);
    res.set_content(
        R"({"graphql":{"UserByScreenName":{"queryId":"u-doc"},"UserTweets":{"queryId":"t-doc"}}})",
        "application/json");
  });
  documents.start();
  // ...and the resolver does not answer before the document was asked for.
  testing_support::LocalHttpServer resolver;
  resolver.server().Get("/dns-query", [&](const httplib::Request&, httplib::Response& res) {
    meet.wait(Rendezvous::kDocumentAsked);
    res.set_content(R"({"Status":0,"Answer":[{"type":1,"data":"127.0.0.1"}]})",
                    "application/dns-json");
  });
  resolver.start();
  Socket api("127.0.0.1", 0, 8);
  ASSERT_TRUE(api.ok());
  // Started after the last ASSERT, since returning early with a joinable thread would terminate
  // the program. The poll is bounded, so the join below ends even if no probe arrives, and kProbed
  // then stays unmarked.
  std::thread probe_watch([&] {
    pollfd pfd{api.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(Rendezvous::kMeetWithin.count())) != 1) return;
    const int probe = ::accept(api.fd(), nullptr, nullptr);
    if (probe >= 0) ::close(probe);
    meet.mark(Rendezvous::kProbed);
  });

  xlookup::LookupConfig config;
  config.query_id_url = documents.url("/API.json");
  config.resolver = "http://127.0.0.1:" + std::to_string(resolver.port());
  config.api_host = "api.x.test";
  config.probe_port = api.port();
  runtime::Runtime rt({.workers = 2, .max_blocking = 4});
  const xlookup::XBridgeParams params = xlookup::lookup_x_bridge_params(rt, config);
  probe_watch.join();

  EXPECT_TRUE(meet.met(Rendezvous::kDocumentAsked)) << "the address was resolved before the ids";
  EXPECT_TRUE(meet.met(Rendezvous::kProbed)) << "the ids were fetched before the address";
  EXPECT_EQ(params.ubsn_id, "u-doc");
  EXPECT_EQ(params.usertweets_id, "t-doc");
  EXPECT_EQ(params.x_api_ip, "127.0.0.1");
}

TEST(XLookupDeadlines, SilentDocumentIsGivenUpAtItsDeadline) {
  // Pins the default time limits, 20 s for the ids and 4 s for each probe; the rest of the test
  // uses a shorter one.
  const xlookup::LookupConfig built = xlookup::build_lookup_config();
  EXPECT_EQ(built.ids_timeout_ms, 20'000);
  EXPECT_EQ(built.probe_deadline, milliseconds(4000));

  Rendezvous meet;
  testing_support::LocalHttpServer documents;
  documents.server().Get("/API.json", [&](const httplib::Request&, httplib::Response& res) {
    meet.wait(Rendezvous::kReleased);
    res.set_content(
        R"({"graphql":{"UserByScreenName":{"queryId":"late"},"UserTweets":{"queryId":"late"}}})",
        "application/json");
  });
  documents.start();
  xlookup::LookupConfig config;
  config.query_id_url = documents.url("/API.json");
  // Much shorter than the 5 s the handler may hold its reply, so the fetch has to end by its own
  // timeout. The "late" ids differ from the built-in pair, so using them would fail the
  // comparison.
  config.ids_timeout_ms = 300;
  // Held for longer than the deadline, the late reply is never used.
  EXPECT_EQ(xlookup::fetch_x_query_ids(config), kBuiltin);
  // Has to follow the fetch, or the reply could arrive in time. It frees the handler so that the
  // server need not wait out the rest of kMeetWithin when it shuts down.
  meet.mark(Rendezvous::kReleased);
}

}  // namespace core_companion_xlookup_test
