// The web host's bounds on a request before any worker sees it, and the
// look at a connection's first bytes that tells whether they hold a whole
// header block within them. Pure; no sockets, no HTTP library.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace shell::web {

struct GateLimits {
  // From the moment a connection may send a request until its blank line.
  std::chrono::milliseconds header_deadline{5000};
  std::size_t header_bytes = 64u << 10;  // request line and headers
  std::size_t header_lines = 100;
  // Connections held here at once; beyond it the one waiting longest goes.
  std::size_t connections = 256;
  // How long, and how much, a closed connection's late bytes are dropped so
  // that its peer reads our answer instead of a reset: a client that sends
  // its whole body before it reads (most do) sees the answer to a refused
  // upload only when its body could go somewhere.
  std::chrono::milliseconds linger{2000};
  std::size_t linger_bytes = 64u << 20;
};

// What the bytes a connection has sent for its next request amount to: a
// whole header block of `size` bytes (its blank line included), not yet one,
// or more than the limits let through.
struct HeaderBlock {
  enum class Kind { Whole, Partial, OverLimits };
  Kind kind;
  std::size_t size = 0;  // Whole only
};

// How far a connection's bytes have been looked at, so that bytes arriving
// one at a time cost one look each, not one look at everything so far.
struct HeaderScan {
  std::size_t scanned = 0;   // bytes known to hold no blank line
  std::size_t newlines = 0;  // within them
};

// `bytes` must start with the bytes `scan` has seen; a fresh scan looks from
// the start.
HeaderBlock inspect_header_block(std::string_view bytes, const GateLimits& limits,
                                 HeaderScan& scan);

}  // namespace shell::web
