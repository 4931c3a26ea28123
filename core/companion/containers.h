// Service containers and host ports: the image (mirror first, checked
// against the pinned digest), the free host port near a preferred one, the
// wait for a published port, the host port a container publishes, and the
// deployment of the official-account service container. Every routine
// blocks: run it on the blocking pool. Waits go through the given Pacer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/companion/pacer.h"
#include "core/error/error.h"

namespace companion::containers {

inline constexpr std::string_view kWempContainer = "we-mp-rss";
inline constexpr std::uint16_t kWempContainerPort = 8001;
inline constexpr int kWempWaitAttempts = 60;
inline constexpr int kFreePortCandidates = 200;
inline constexpr std::string_view kRssBridgeImage = "rssbridge/rss-bridge:latest";

// Where images come from.
struct ImageSource {
  std::string mirror_host;
  // "sha256:…" the mirror's copy must carry; empty: the mirror is skipped.
  std::string mirror_digest;
};

// The digests pinned for the two images; empty skips the mirror for one.
struct PinnedDigests {
  std::string wemp;
  std::string rssbridge;
};
// Where `image` comes from: the mirror with that image's own digest (none
// for an image without one).
ImageSource image_source(std::string_view image, std::string_view mirror_host,
                         const PinnedDigests& pinned);
// image_source() with the build's settings.
ImageSource build_image_source(std::string_view image);

// "{publisher}/we-mp-rss:latest".
std::string wemp_image();

// Present, or pulled: from the mirror when a digest is pinned and the pulled
// copy carries it (then tagged as `image`), else directly. Fails with
// Error::io holding the user text: the start error of docker, or
// "拉取镜像 {image} 失败：{docker's words}" of the direct pull.
Result<void> ensure_image(std::string_view image, const ImageSource& source);

// Removes only the mirror's tag (`rmi --no-prune`); the image stays under its
// own name and no other image or cache is touched. Outcome ignored.
void cleanup_mirror_image(std::string_view image, const ImageSource& source);

// The first of start..start+199 that binds on 127.0.0.1, else a port the
// system assigns, else `start`. Nothing holds the port afterwards.
std::uint16_t find_free_port(std::uint16_t start);

// Up to `attempts` connects to 127.0.0.1:port (800 ms each), pausing 1 s after
// every failed one; true at the first accepted connection.
bool wait_port_open(std::uint16_t port, int attempts, Pacer& pacer);

// The host port of `docker port {name} {container_port}`: the first line
// whose text after its last ":" reads as a port. None when docker fails.
std::optional<std::uint16_t> docker_host_port(std::string_view name, std::uint16_t container_port);

// "http://localhost:{host port}", or with `fallback_port` when none.
std::string service_base_url_blocking(std::string_view name, std::uint16_t container_port,
                                      std::uint16_t fallback_port);

// The two port routines of a deployment, replaceable in tests.
struct PortProbe {
  std::function<std::uint16_t(std::uint16_t start)> free_port;
  std::function<bool(std::uint16_t port, int attempts)> wait_open;
};
PortProbe real_port_probe(Pacer& pacer);

struct WempDeployment {
  std::optional<std::uint16_t> old_port;
  std::uint16_t new_port = 0;
  // The ready or the initialising message, without port notes.
  std::string message;
};

// Ensures the image first, so a failed pull leaves the old container
// running; then notes the old host port, removes the old container, picks
// the port nearest `preferred_port` and runs the new one published on
// 127.0.0.1 only, and waits for it. Fails with Error::io holding the user
// text (the image's, or "容器启动失败：{docker's words}").
Result<WempDeployment> deploy_wemp_container(const ImageSource& source, const PortProbe& ports,
                                             std::uint16_t preferred_port = kWempContainerPort);

// The 15 arguments of `docker run` for the service on `host_port`.
std::vector<std::string> wemp_run_arguments(std::uint16_t host_port, std::string_view image);

// The status message: `d.message` with the reserved-port note (no old port,
// a new port other than `preferred_port`) or the port-change note (an old
// port that moved; `rewritten` feeds followed it).
std::string deployment_message(const WempDeployment& d, std::uint16_t preferred_port,
                               std::uint64_t rewritten);

}  // namespace companion::containers
