// JSON Feed 1.0 and 1.1 into the reader's model. Pure functions; any thread.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "core/feed/reader.h"

namespace feed::json_feed {

// The feed in `text`. Fails with FeedParse for text that is no JSON, no
// object, without a version or with a version other than 1.x.
Result<reader::Feed> read(std::string_view text);

}  // namespace feed::json_feed
