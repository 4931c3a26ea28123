// The article record that the feed parser produces and the article store
// consumes, defined below both so that neither includes the other. Plain
// data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace records {

// One fetched entry ready to be stored; recognised as already stored by its feed and `guid` alone,
// so producers give one entry the same non-empty guid at every fetch. `image_url` is the first
// content image, computed by the producer.
struct NewArticle {
  std::optional<std::int64_t> published_at;
  std::string guid;
  std::string link;
  std::string title;
  std::string author;
  std::string content_html;
  std::string content_text;
  std::string summary;
  std::optional<std::string> image_url;
  std::optional<std::string> image_header;

  bool operator==(const NewArticle&) const = default;
};

}  // namespace records
