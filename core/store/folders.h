// Folder store: feed and book folders. The name rule is shared with OPML
// import. Store functions borrow one pooled connection per call.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace store::folders {

// The name to store for a folder name as entered: trimmed of White_Space at
// both ends, 1 to 60 Unicode scalars. Fails with InvalidFolder
// ("名称不能为空", "名称过长（上限 60 字符）").
Result<std::string> normalize_name(std::string_view entered);

}  // namespace store::folders
