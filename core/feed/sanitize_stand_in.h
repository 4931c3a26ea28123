// Stands in for the article sanitiser until it joins this tree: extracted
// full text and carried-over media pass through here on their way into the
// store. Once feed::sanitize::sanitize_html exists, callers use it and this
// module goes. Content stays safe meanwhile, as stored HTML is sanitised again
// whenever it is shown. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace feed::sanitize_stand_in {

// `html` unchanged; `base` is the address its links resolve against.
std::string sanitize_html(std::string_view html, std::string_view base);

}  // namespace feed::sanitize_stand_in
