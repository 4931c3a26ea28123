// Dates as feeds write them: RFC 822/1123 with the usual deviations, RFC 3339
// and ISO 8601, and the C library's asctime form. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace feed::dates {

// Unix seconds of an RFC 822/1123 date ("Tue, 10 Jun 2003 04:00:00 GMT", with
// the usual deviations: no weekday, two-digit years, zone names, the asctime
// order "Tue Jun 10 04:00:00 2003") or an RFC 3339/ISO 8601 one
// ("2003-06-10T04:00:00Z", also with a space for the T); a missing zone is UTC.
// nullopt when the text is neither.
std::optional<std::int64_t> parse_date(std::string_view text);

}  // namespace feed::dates
