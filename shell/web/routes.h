// The web host's routes, over the header each connection has read: the
// page's assets, commands (POST /__cmd/{name}, bytes calls streamed to a
// private file when there is an upload directory), schemes
// (/__scheme/{name}/...), the event stream (GET /__events), offered
// downloads (GET /__download/{id}) and the upgrade to the command socket.
// Everything that can refuse a request looks at its header, and a waiting
// seat is taken, before any byte of its body is read. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/web/downloads.h"
#include "shell/web/http_session.h"
#include "shell/web/page_session.h"
#include "shell/web/socket_session.h"
#include "shell/web/uploads.h"
#include "shell/web/waiting_calls.h"

namespace shell::web {

// The host's main loop as the routes see it: false once it takes no more.
using PostToMain = std::function<bool(std::function<void()> task)>;

class Routes final : public std::enable_shared_from_this<Routes> {
 public:
  Routes(AppSpec app_spec, App& app, std::string handed_session, PostToMain post);

  const AppSpec& app_spec() const { return app_spec_; }
  PageSession& page() { return page_; }
  Downloads& downloads() { return downloads_; }
  // Set up before the server starts.
  void set_uploads(std::unique_ptr<Uploads> uploads) { uploads_ = std::move(uploads); }
  void set_policy(std::string csp) { csp_ = std::move(csp); }
  void set_socket(bool on) { socket_ = on; }
  void set_media_deadline(std::chrono::milliseconds after) { media_deadline_ = after; }
  void set_command_deadline(std::chrono::milliseconds after) { command_deadline_ = after; }
  void set_socket_kept_bytes(std::size_t bytes) { socket_kept_bytes_ = bytes; }

  // One request whose header `session` has read.
  void serve(const std::shared_ptr<HttpSession>& session);
  // One message of a command socket: "{id}\n{name}\n{JSON arguments}",
  // answered through `reply` (any thread) with "{id}\n{envelope}". It takes
  // a waiting seat as a command over HTTP does; with none free it is not
  // taken, and `wake` runs once (any thread) when one may be.
  enum class SocketCall { NotOurs, Taken, Waiting };
  SocketCall socket_call(const std::string& text, std::function<void(std::string)> reply,
                         std::function<void()> wake);
  void socket_closed(SocketSession* socket);
  // An event to every open stream.
  void broadcast(std::string message);
  // Ends every event stream and command socket; later ones are refused.
  void close_all();

 private:
  void serve_asset(const std::shared_ptr<HttpSession>& s, const std::string& path);
  void serve_command(const std::shared_ptr<HttpSession>& s, const std::string& name);
  void run_command(const std::shared_ptr<HttpSession>& s, std::string name, std::string label,
                   Payload payload, std::shared_ptr<WaitingCalls::Seat> seat,
                   std::shared_ptr<Uploads::File> upload, std::shared_ptr<BodyBytes::Held> bytes);
  void serve_scheme(const std::shared_ptr<HttpSession>& s);
  // With a `deadline`, a handler that has not answered by then is answered
  // for it and its seat comes back.
  void run_scheme(const std::shared_ptr<HttpSession>& s, const SchemeHandler& handler,
                  SchemeRequest request, std::shared_ptr<WaitingCalls::Seat> seat,
                  std::optional<std::chrono::milliseconds> deadline,
                  std::shared_ptr<BodyBytes::Held> bytes);
  void serve_events(const std::shared_ptr<HttpSession>& s);
  void serve_download(const std::shared_ptr<HttpSession>& s, const std::string& id);
  void serve_upgrade(const std::shared_ptr<HttpSession>& s);
  std::optional<std::string> waits_on(const std::string& name) const;
  // A connection waiting for its answer is held here, not by the answer,
  // which may outlive the host.
  std::weak_ptr<HttpSession> hold(const std::shared_ptr<HttpSession>& s,
                                  std::shared_ptr<WaitingCalls::Seat> seat);
  void release(HttpSession* s);

  const AppSpec app_spec_;
  App& app_;  // on the main loop only
  PageSession page_;
  const PostToMain post_;
  Downloads downloads_;
  std::unique_ptr<Uploads> uploads_;  // when there is an upload directory
  WaitingCalls waiting_;              // commands, and scheme requests with a body
  WaitingCalls media_;                // scheme requests without one, by the host they fetch from
  WaitingCalls event_seats_;          // event streams
  BodyBytes body_bytes_;              // bodies held in memory
  std::chrono::milliseconds media_deadline_{30000};
  std::chrono::milliseconds command_deadline_{std::chrono::minutes(30)};
  std::size_t socket_kept_bytes_ = 64u << 20;
  std::string csp_;
  bool socket_ = false;
  std::atomic<bool> closed_{false};

  std::mutex mu_;
  std::map<HttpSession*, std::weak_ptr<HttpSession>> streams_;  // Guarded by mu_
  // Open command sockets, oldest first: they live here until they close.
  std::vector<std::shared_ptr<SocketSession>> sockets_;  // Guarded by mu_
  // With the seat each holds.
  std::map<HttpSession*,
           std::pair<std::shared_ptr<HttpSession>, std::shared_ptr<WaitingCalls::Seat>>>
      answering_;  // Guarded by mu_
};

}  // namespace shell::web
