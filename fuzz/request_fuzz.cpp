// The web host's look at a request's header block before any worker sees
// it: bytes arriving in any pieces give the verdict the whole gives at once,
// a whole block ends with its blank line inside the bounds, and every look
// costs only the bytes that are new to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/web/header_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets the pieces' size, the second the bounds.
  const std::size_t piece = 1 + data[0] % 64;
  shell::web::GateLimits limits;
  limits.header_bytes = 64 + (data[1] % 16) * 512;
  limits.header_lines = data[1] % 24;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  using Kind = shell::web::HeaderBlock::Kind;
  shell::web::HeaderScan once;
  const shell::web::HeaderBlock whole = shell::web::inspect_header_block(bytes, limits, once);
  if (whole.kind == Kind::Whole) {
    if (whole.size > limits.header_bytes || whole.size > bytes.size() ||
        bytes.substr(whole.size - 4, 4) != "\r\n\r\n" ||
        bytes.substr(0, whole.size - 4).find("\r\n\r\n") != std::string_view::npos)
      std::abort();
  }
  if (whole.kind == Kind::Partial && bytes.size() >= limits.header_bytes) std::abort();

  shell::web::HeaderScan scan;
  shell::web::HeaderBlock last{Kind::Partial};
  std::size_t looked = 0;
  for (std::size_t have = 0; have < bytes.size() && last.kind == Kind::Partial;) {
    have = std::min(bytes.size(), have + piece);
    const std::size_t before = scan.scanned;
    last = shell::web::inspect_header_block(bytes.substr(0, have), limits, scan);
    if (scan.scanned < before || scan.scanned > have) std::abort();
    looked += scan.scanned - before;
  }
  if (looked > bytes.size()) std::abort();
  // Cut short by a verdict the pieces reached first: the same one at once.
  if (last.kind != whole.kind && !(last.kind == Kind::Partial && bytes.empty())) std::abort();
  if (last.kind == Kind::Whole && last.size != whole.size) std::abort();
  return 0;
}
