// The ZIP reader and the EPUB reader on hostile bytes: no crash, no read
// past its bound, and whatever book comes out keeps its paths inside the
// book and stores chapters the sanitiser leaves as they are. The same bytes
// also go through the package-document and table of contents scans as text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/ebook/epub.h"
#include "core/feed/sanitize.h"
#include "core/zip/reader.h"

namespace {

bool climbs(std::string_view path) {
  return path.starts_with('/') || path == ".." || path.starts_with("../") ||
         path.find("/../") != std::string_view::npos || path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto reader = zip::Reader::open(bytes); reader.ok()) {
    constexpr std::uint64_t kLimit = 1 << 20;
    for (const zip::Entry& entry : reader->entries()) {
      std::uint64_t delivered = 0;
      auto read = reader->read(entry, kLimit, [&](std::span<const std::uint8_t> chunk) {
        delivered += chunk.size();
        return Result<void>();
      });
      if (delivered > kLimit || (read.ok() && *read != delivered)) std::abort();
    }
  }

  if (auto book = ebook::epub::read_epub(bytes, "http://ebook.localhost/h"); book.ok()) {
    if (book->chapters.empty() && ebook::kept_bytes(*book) <= ebook::kept_limit(size)) std::abort();
    // The links rewrite runs after the sanitiser: what it stores must be
    // what the sanitiser makes of it.
    for (const auto& chapter : book->chapters)
      if (chapter.title.empty() ||
          feed::sanitize::sanitize_html(chapter.html, std::nullopt) != chapter.html)
        std::abort();
    for (const auto& resource : book->resources)
      if (!resource.path.starts_with("res/") || climbs(resource.path)) std::abort();
  }

  const ebook::epub::OpfPackage package = ebook::epub::parse_opf(text);
  if (package.manifest.size() != package.manifest_order.size()) std::abort();
  for (const auto& [path, title] : ebook::epub::parse_toc(text, "OEBPS"))
    if (climbs(path) || title.empty()) std::abort();
  return 0;
}
