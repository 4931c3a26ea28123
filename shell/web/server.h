// The web host's one accept loop on 127.0.0.1, for the page's HTTP requests
// and its command socket alike. Any local program can reach the port, so
// the server bounds what connections may hold without a session: those
// waiting for a request's header block are at most `waiting_cap`, the one
// waiting longest ending when another comes; out of descriptors, the loop
// ends the oldest waiting one or pauses, instead of spinning. Runs on the
// given Asio loop; any thread may call it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace shell::web {

// Deep enough for a burst of connects (a page's parallel requests) while the
// loop is busy: a dropped SYN waits out a second's retransmission.
inline constexpr int kListenBacklog = 512;

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Accepted = std::function<void(Socket socket)>;

  // A connection waiting for its next request's header block, which the
  // server may end to make room.
  class Waiting {
   public:
    virtual ~Waiting() = default;
    virtual void evict() = 0;
  };
  // Its place among the waiting; leaving it (or destroying it) gives it back.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    void leave();

   private:
    friend class Server;
    std::weak_ptr<Server> server_;
    std::uint64_t id_ = 0;
    bool held_ = false;
  };

  Server(boost::asio::io_context& io, std::size_t waiting_cap, Accepted accepted);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0: a free one) with a deep backlog and without
  // SO_REUSEPORT, so a second instance cannot share it. The port, or 0.
  int bind(int port);
  // Starts accepting. Call once, after bind().
  void start();
  // Stops accepting. Idempotent.
  void stop();

  // Takes a place among the waiting, ending the one waiting longest when
  // they are at the cap.
  Place wait(std::weak_ptr<Waiting> waiting);
  std::size_t waiting() const;

 private:
  void accept();
  void on_accept(const boost::system::error_code& ec, Socket socket);
  // Ends the connection waiting longest; false when none waits.
  bool evict_oldest();

  boost::asio::io_context& io_;
  const std::size_t waiting_cap_;
  const Accepted accepted_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;  // on strand_
  boost::asio::steady_timer pause_;          // on strand_
  bool stopped_ = false;                     // on strand_

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::weak_ptr<Waiting>> waiting_;  // Guarded by mu_, oldest first
  std::uint64_t next_id_ = 0;                                // Guarded by mu_
};

// Raises this process's soft limit on open descriptors to its hard limit (at
// most 65,536): the connections the server keeps and the store's files
// share it.
void raise_descriptor_limit();

}  // namespace shell::web
