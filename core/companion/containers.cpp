/*
 * Drives the docker command line to obtain service images, find and probe host ports, and replace
 * one service's container with a new one. Each docker call has two layers of outcome: an error
 * when the command itself could not be carried out, and an exit code when it ran. Deployment links
 * the parts in a fixed order: image, old port, removal, new port, run, wait. It reaches the port
 * routines through PortProbe, and the real probe is built on the loopback socket helpers. The
 * deployment record then feeds the status text, which adds a note when the port changed.
 */
#include "core/companion/containers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/companion/build_settings.h"
#include "core/companion/runner.h"
#include "core/util/utf8.h"

namespace companion::containers {
namespace {

namespace runner = companion::runner;

// Folds both layers of failure into one false. ensure_image keeps them apart, because there an
// error ends the work while a non-zero exit moves on to the next source.
bool ran_ok(const Result<runner::CommandOutput>& out) { return out.ok() && out->exit_code == 0; }

// With host `m`, "rssbridge/rss-bridge:latest" becomes "m/rssbridge/rss-bridge:latest". The host
// must come without a scheme or a trailing slash.
std::string mirror_reference(std::string_view image, const ImageSource& source) {
  return source.mirror_host + "/" + std::string(image);
}

// Owns one IPv4 TCP descriptor and closes it on every return path of the helpers below. Copying is
// deleted because two owners would close the same number twice.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy
  // could keep a probed port occupied.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Port and address are stored in network byte order. Port 0 leaves the choice to the kernel at
// bind time.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Tests by really binding, and releases the port again on return, so another process can still
// take it before the caller does. Failing to create a socket counts as not bindable.
bool binds(std::uint16_t port) {
  Socket s;
  if (!s.ok()) return false;
  const sockaddr_in addr = loopback(port);
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::optional<std::uint16_t> system_assigned_port() {
  Socket s;
  if (!s.ok()) return std::nullopt;
  sockaddr_in addr = loopback(0);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::nullopt;
  // getsockname reads the buffer size from `len` and writes the real one back; `addr` then holds
  // the port the kernel chose in place of 0.
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

// The socket is made non-blocking so that `timeout_ms`, not the system's own connect timeout,
// limits the wait.
bool connects(std::uint16_t port, int timeout_ms) {
  Socket s;
  if (!s.ok()) return false;
  const int flags = ::fcntl(s.fd(), F_GETFL, 0);
  ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  const sockaddr_in addr = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{s.fd(), POLLOUT, 0};
  // Anything but 1 counts as no connection: 0 is a timeout, -1 an error, an interrupting signal
  // included.
  if (::poll(&pfd, 1, timeout_ms) != 1) return false;
  // A refused connection also wakes the poll, so being writable proves nothing; SO_ERROR holds the
  // real result of the connect.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// An unsigned 16-bit decimal with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow. "99999" passes here
  // and fails the range check below; a lone "+" is empty by now and gives none.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Matches the image by its exact text, tag included. Any other image keeps an empty digest, which
// makes ensure_image skip the mirror.
ImageSource image_source(std::string_view image, std::string_view mirror_host,
                         const PinnedDigests& pinned) {
  std::string digest;
  if (image == wemp_image()) digest = pinned.wemp;
  if (image == kRssBridgeImage) digest = pinned.rssbridge;
  return {std::string(mirror_host), std::move(digest)};
}

ImageSource build_image_source(std::string_view image) {
  return image_source(image, build_settings::kRegistryMirror,
                      {build_settings::kWempImageDigest, build_settings::kRssBridgeImageDigest});
}

std::string wemp_image() {
  return std::string(build_settings::kWempPublisher) + "/we-mp-rss:latest";
}

// Tries three sources in turn: the local store, the mirror, the direct pull. An image already
// present under this name ends the search, so its tag is not refreshed here.
Result<void> ensure_image(std::string_view image, const ImageSource& source) {
  const std::string ref(image);
  auto inspect = runner::run_docker({"image", "inspect", ref});
  if (!inspect.ok()) return inspect.error();
  if (inspect->exit_code == 0) return error::ok();

  // A mirror's copy is used only when it carries the pinned digest: the mirror
  // is a third party, and the image runs with the user's data.
  if (!source.mirror_digest.empty() && !source.mirror_host.empty()) {
    const std::string mirror = mirror_reference(image, source);
    auto pulled = runner::run_docker({"pull", mirror});
    if (!pulled.ok()) return pulled.error();
    if (pulled->exit_code == 0) {
      auto digests =
          runner::run_docker({"image", "inspect", "--format", "{{json .RepoDigests}}", mirror});
      if (!digests.ok()) return digests.error();
      // The JSON list holds quoted entries of the form name@digest. The leading "@" and the
      // closing quote force a match on the whole digest rather than on a part of it.
      const std::string wanted = "@" + source.mirror_digest + "\"";
      if (digests->exit_code == 0 &&
          runner::decode(digests->stdout_bytes).find(wanted) != std::string::npos) {
        // Gives the checked copy the plain name that `docker run` will use. If tagging exits
        // non-zero, the direct pull below still follows.
        auto tagged = runner::run_docker({"tag", mirror, ref});
        if (!tagged.ok()) return tagged.error();
        if (tagged->exit_code == 0) return error::ok();
      } else {
        (void)runner::run_docker({"rmi", "--no-prune", mirror});
      }
    }
  }

  auto direct = runner::run_docker({"pull", ref});
  if (!direct.ok()) return direct.error();
  if (direct->exit_code == 0) return error::ok();
  const std::string words = runner::command_error_text(*direct);
  return Error::io(runner::with_daemon_lead("拉取镜像 " + ref + " 失败：" + words, words));
}

// Does nothing under the same condition that makes ensure_image skip the mirror. Deployment does
// not call it, so that is left to the caller.
void cleanup_mirror_image(std::string_view image, const ImageSource& source) {
  if (source.mirror_digest.empty() || source.mirror_host.empty()) return;
  (void)runner::run_docker({"rmi", "--no-prune", mirror_reference(image, source)});
}

std::uint16_t find_free_port(std::uint16_t start) {
  for (int i = 0; i < kFreePortCandidates; ++i) {
    // Computed as int so the sum can pass 65535 without wrapping to low ports: from 65500, only
    // the 36 ports up to 65535 are tried.
    const int port = start + i;
    if (port > 65535) break;
    if (binds(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  // Falling back to `start` returns a port that may just have failed to bind; in a deployment,
  // `docker run` then reports the conflict.
  return system_assigned_port().value_or(start);
}

bool wait_port_open(std::uint16_t port, int attempts, Pacer& pacer) {
  for (int i = 0; i < attempts; ++i) {
    if (connects(port, 800)) return true;
    // Also runs after the last failure, so 60 attempts take at least 60 s of pauses, plus up to 48
    // s of connect timeouts.
    pacer.sleep(std::chrono::seconds(1));
  }
  return false;
}

std::optional<std::uint16_t> docker_host_port(std::string_view name, std::uint16_t container_port) {
  auto out = runner::run_docker({"port", std::string(name), std::to_string(container_port)});
  if (!ran_ok(out)) return std::nullopt;
  const std::string text = runner::decode(out->stdout_bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t colon = line.rfind(':'); colon != std::string_view::npos)
      line = line.substr(colon + 1);
    if (auto port = parse_port(util::utf8::trim(line))) return port;
    start = end + 1;
  }
  return std::nullopt;
}

std::string service_base_url_blocking(std::string_view name, std::uint16_t container_port,
                                      std::uint16_t fallback_port) {
  const std::uint16_t port = docker_host_port(name, container_port).value_or(fallback_port);
  return "http://localhost:" + std::to_string(port);
}

PortProbe real_port_probe(Pacer& pacer) {
  // The lambda keeps a reference to `pacer`, which must therefore outlive the returned PortProbe.
  return {&find_free_port, [&pacer](std::uint16_t port, int attempts) {
            return wait_port_open(port, attempts, pacer);
          }};
}

std::vector<std::string> wemp_run_arguments(std::uint16_t host_port, std::string_view image) {
  // Published on loopback only: the service runs with its factory login.
  return {"run",
          "-d",
          "--name",
          std::string(kWempContainer),
          "-p",
          "127.0.0.1:" + std::to_string(host_port) + ":" + std::to_string(kWempContainerPort),
          "--restart",
          "unless-stopped",
          "-e",
          "GATHER.MODEL=weread_mp",
          "-e",
          "GATHER.CONTENT=True",
          "-v",
          "we-mp-rss-data:/app/data",
          std::string(image)};
}

Result<WempDeployment> deploy_wemp_container(const ImageSource& source, const PortProbe& ports,
                                             std::uint16_t preferred_port) {
  const std::string image = wemp_image();
  TRY(ensure_image(image, source));

  WempDeployment d;
  // Must be read before the removal, because docker knows the mapping only while the container
  // exists. The removal itself is needed because docker refuses a second container of the same
  // name.
  d.old_port = docker_host_port(kWempContainer, kWempContainerPort);
  (void)runner::run_docker({"rm", "-f", std::string(kWempContainer)});
  // Searched after the removal, so that the port the old container held can be chosen again.
  d.new_port = ports.free_port(preferred_port);

  auto run = runner::run_docker(wemp_run_arguments(d.new_port, image));
  if (!run.ok()) return run.error();
  if (run->exit_code != 0) {
    const std::string words = runner::command_error_text(*run);
    return Error::io(runner::with_daemon_lead("容器启动失败：" + words, words));
  }

  // A wait that runs out is not an error: docker did start the container, so only the message
  // differs.
  d.message = ports.wait_open(d.new_port, kWempWaitAttempts)
                  ? "部署成功，服务已在本机就绪"
                  : "容器已启动，服务正在初始化（约半分钟），请稍候再点「获取二维码」";
  return d;
}

// Adds at most one note. With 8001 preferred, no old port and new port 8003 give the reserved
// note; old 8001 and new 8003 give the change note; old 8003 and new 8003 give none.
std::string deployment_message(const WempDeployment& d, std::uint16_t preferred_port,
                               std::uint64_t rewritten) {
  std::string message = d.message;
  if (!d.old_port && d.new_port != preferred_port) {
    message += "；" + std::to_string(preferred_port) + " 端口被系统保留，已改用 " +
               std::to_string(d.new_port);
  } else if (d.old_port && *d.old_port != d.new_port) {
    message += "；端口 " + std::to_string(*d.old_port) + " 不可用，改用 " +
               std::to_string(d.new_port) + " 并迁移了 " + std::to_string(rewritten) + " 个旧订阅";
  }
  return message;
}

}  // namespace companion::containers
