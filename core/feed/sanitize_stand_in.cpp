/*
 * Hands back a copy of the markup and ignores the base.
 */
#include "core/feed/sanitize_stand_in.h"

namespace feed::sanitize_stand_in {

std::string sanitize_html(std::string_view html, std::string_view /*base*/) {
  return std::string(html);
}

}  // namespace feed::sanitize_stand_in
