#include "core/store/folders.h"

#include "core/util/utf8.h"

namespace store::folders {

Result<std::string> normalize_name(std::string_view entered) {
  const std::string_view trimmed = util::utf8::trim(entered);
  if (trimmed.empty()) return Error::invalid_folder("名称不能为空");
  if (util::utf8::count_scalars(trimmed) > 60)
    return Error::invalid_folder("名称过长（上限 60 字符）");
  return std::string(trimmed);
}

}  // namespace store::folders
