/*
 * Checks the feed date parser with one table of strings, each paired with the Unix time in seconds
 * it must give, or with nullopt where the text must be refused.
 */
#include "core/feed/dates.h"

#include <gtest/gtest.h>

#include <optional>

namespace core_feed_dates_test {

namespace {

using feed::dates::parse_date;

TEST(ParseDateTest, ReadsRfc822AndRfc3339WithTheirCommonDeviations) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Rows that share an expected value write one instant in different ways: 23:00 on 9 June at
  // -05:00 and 00:00 on 10 June EDT are both 04:00 UTC on 10 June. A missing zone counts as UTC, a
  // date alone means midnight UTC, and fractions of a second are dropped.
  const Case cases[] = {
      {"Tue, 10 Jun 2003 04:00:00 GMT", 1055217600},
      {"Tue, 10 Jun 2003 06:00:00 +0200", 1055217600},
      {"Tue, 10 Jun 2003 00:00:00 EDT", 1055217600},
      {"Mon, 09 Jun 2003 23:00:00 -05:00", 1055217600},
      {"10 Jun 2003 04:00 UT", 1055217600},
      {"Tuesday, 10 June 2003 04:00:00 Z", 1055217600},
      {"Tue 10 Jun 03 04:00:00 GMT", 1055217600},
      {"  Wed, 2 Oct 2002 13:00:00  ", 1033563600},
      {"Wed, 02-Oct-2002 13:00:00 GMT", 1033563600},
      {"Oct 02 2002 13:00:00 GMT", 1033563600},
      {"Wed, 02 Oct 2002 13:00:00.123+0000", 1033563600},
      {"2003-06-10T04:00:00Z", 1055217600},
      {"2003-06-10t06:00:00.999+02:00", 1055217600},
      {"2003-06-10 04:00:00", 1055217600},
      {"2003-06-09T23:00-0500", 1055217600},
      {"2002-10-02", 1033516800},
      {"Mon Jan  6 10:00:00 2025", 1736157600},
      {"Mon Jan  6 12:00:00 2025 +0200", 1736157600},
      {"2025-01-06 10:00:00", 1736157600},
      {"06 Jan 2025 10:00 +0000", 1736157600},
      {"1999-12-31T23:59:59Z", 946684799},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Wed, 31 Feb 2002 13:00:00 GMT", std::nullopt},
      {"2003-13-10T04:00:00Z", std::nullopt},
      {"Tue, 10 Jun 2003 04:00:00 Mars", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the input in a failure, since all rows share one assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_date(c.text), c.expected);
  }
}

}  // namespace

}  // namespace core_feed_dates_test
