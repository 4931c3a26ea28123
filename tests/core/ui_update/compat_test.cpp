/*
 * Checks version parsing, ordering and the shell range check against fixed tables, and the first
 * two also against npm's semver rules through a Node script. The ascending tables carry their own
 * answers: the positions of two entries say how they must compare. The script gets all its
 * questions in one JSON query and answers by position, so the checking loops must walk the tables
 * in the order in which the query was built.
 */
#include "core/ui_update/compat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "tests/support/paths.h"

namespace core_ui_update_compat_test {

using ui_update::compat::compare;
using ui_update::compat::parse;

int order(std::string_view a, std::string_view b) {
  auto va = parse(a);
  auto vb = parse(b);
  EXPECT_TRUE(va.ok() && vb.ok()) << a << " " << b;
  // 2 lies outside the -1, 0 and 1 the tables expect, so a version that does not parse also fails
  // the caller's comparison.
  if (!va.ok() || !vb.ok()) return 2;
  return compare(*va, *vb);
}

// Ascending, no two alike apart from build metadata (those have their own table).
const char* const kAscending[] = {
    "0.0.0",
    "0.0.1-0",
    "0.0.1-1",
    "0.0.1-1.0",
    "0.0.1-9",
    "0.0.1-10",
    "0.0.1-10.a",
    "0.0.1-A",
    "0.0.1-Z",
    "0.0.1-a",
    "0.0.1-alpha",
    "0.0.1-alpha.1",
    "0.0.1-alpha.beta",
    "0.0.1-beta",
    "0.0.1-beta.2",
    "0.0.1-beta.11",
    "0.0.1-rc.1",
    "0.0.1",
    "0.1.0",
    "0.2.3",
    "0.2.4-beta.1",
    "0.2.4",
    "0.10.0",
    "1.0.0-x-y-z.--",
    "1.0.0",
    "1.2.0",
    "1.9.99",
    "1.10.0",
    "2.0.0",
    "10.0.0",
    "123456789.0.0",
};

// Carries no expected results; the script supplies them. Near twins mark the limits: a leading
// zero is refused in the numeric pre-release "01", but allowed in "0a", which is not a number, and
// in build metadata such as "+01".
const char* const kValidity[] = {
    "1.2.3",
    "1.2",
    "1",
    "01.2.3",
    "1.02.3",
    "1.2.03",
    "1.2.3-01",
    "1.2.3-0",
    "1.2.3-0a",
    "1.2.3-",
    "1.2.3+",
    "1.2.3-a..b",
    "1.2.3+a..b",
    "1.2.3+01",
    "1.2.3-a_b",
    "1.2.3+a_b",
    "1.2.3.4",
    "1.2.3 ",
    "1.2.3-rc.1+build.5",
    "1.2.3+build-5.x",
    "a.b.c",
    "1.2.-3",
    "-1.2.3",
    "1.2.3-+",
    "1.2.3-é",
};

TEST(UiVersionOrderTest, AgreesWithNpmSemverApartFromBuildTies) {
  nlohmann::json query;
  query["valid"] = nlohmann::json::array();
  for (const char* v : kValidity) query["valid"].push_back(v);
  query["pairs"] = nlohmann::json::array();
  const std::size_t n = std::size(kAscending);
  // Takes every ordered pair, including each version with itself: 31 entries give 961 pairs. Both
  // directions are asked, so a comparison that is right only one way round fails.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) query["pairs"].push_back({kAscending[i], kAscending[j]});
  // One process answers everything, instead of one per pair. The test needs node, and fails rather
  // than skips without it.
  auto ran =
      util::process::run({"node", testing_support::fixtures_dir() + "/ui_update/semver_oracle.mjs",
                          testing_support::fixtures_dir() + "/../../ui", query.dump()},
                         std::chrono::seconds(60));
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  const nlohmann::json answer = nlohmann::json::parse(ran->out);
  for (std::size_t i = 0; i < std::size(kValidity); ++i)
    EXPECT_EQ(parse(kValidity[i]).ok(), answer["valid"][i].get<bool>()) << kValidity[i];
  // Walks the flat answer list in step with the pairs, so k equals i * n + j: with n = 31, i = 2
  // and j = 5 it is 67.
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j, ++k) {
      const int ours = order(kAscending[i], kAscending[j]);
      EXPECT_EQ(ours, answer["compare"][k].get<int>()) << kAscending[i] << " vs " << kAscending[j];
      // Checks against the table's own order too, so an entry put in the wrong place fails even
      // when both implementations agree.
      EXPECT_EQ(ours, i < j ? -1 : i > j ? 1 : 0) << kAscending[i] << " vs " << kAscending[j];
    }
  }
}

// Semantic Versioning leaves these equal; stored states and feeds rely on
// the build part deciding.
TEST(UiVersionOrderTest, BuildMetadataDecidesTies) {
  // No build part sorts first, numbers compare by value (2 before 10) and come before words, "1"
  // goes before "01", and a longer list follows its own prefix.
  const char* const ascending[] = {"1.2.0",         "1.2.0+0",        "1.2.0+1",    "1.2.0+01",
                                   "1.2.0+2",       "1.2.0+10",       "1.2.0+10.0", "1.2.0+a",
                                   "1.2.0+build.5", "1.2.0+build.5.x"};
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j)
      EXPECT_EQ(order(ascending[i], ascending[j]), i < j   ? -1
                                                   : i > j ? 1
                                                           : 0)
          << ascending[i] << " vs " << ascending[j];
  // Pre-release still comes first.
  EXPECT_LT(order("1.2.0-rc.1+zzz", "1.2.0"), 0);
}

// Several rows have more than one fault, so their text shows which check comes first: version,
// minimum, maximum, the range itself, the running version's syntax, its place in the range, and
// last the API.
TEST(UiShellRangeTest, TextsByFieldAndOrder) {
  struct Case {
    const char* version;
    const char* min;
    const char* max;
    std::uint32_t api;
    const char* running;
    const char* text;  // nullptr: compatible
  };
  // The range includes its minimum and excludes its maximum, so equal bounds are invalid. A
  // pre-release sorts below its release: 1.4.0-rc.1 is too old for a minimum of 1.4.0 but fits
  // under a maximum of 1.4.0. Build metadata counts too, so 1.2.0 falls short of 1.2.0+build.5.
  const Case cases[] = {
      {"1.0.0", "1.0.0", "2.0.0", 1, "1.0.0", nullptr},
      {"1.0.0", "1.0.0", "2.0.0", 1, "2.0.0", "incompatible shell version"},
      {"1.0.0", "1.4.0", "2.0.0", 1, "1.4.0-rc.1", "incompatible shell version"},
      {"1.0.0", "1.0.0", "1.4.0", 1, "1.4.0-rc.1", nullptr},
      {"1.0.0", "1.2.0+build.5", "2.0.0", 1, "1.2.0", "incompatible shell version"},
      {"1.0.0", "1.0.0", "1.0.0", 1, "1.0.0", "invalid shell version range"},
      {"v1.2.0", "x", "x", 1, "x", "invalid version"},
      {"1.2", "1.0.0", "2.0.0", 1, "1.0.0", "invalid version"},
      {"1.0.0", "01.2.0", "x", 1, "1.0.0", "invalid minimum shell version"},
      {"1.0.0", "1.0.0", "1.2.0 ", 1, "1.0.0", "invalid maximum shell version"},
      {"1.0.0", "1.0.0", "2.0.0", 1, "bad", "invalid shell version"},
      {"1.0.0", "2.0.0", "1.0.0", 1, "bad", "invalid shell version range"},
      {"1.0.0", "1.0.0", "2.0.0", 2, "1.5.0", "incompatible API version"},
      {"1.0.0", "1.0.0", "2.0.0", 2, "3.0.0", "incompatible shell version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min) + " " + c.max + " " + c.running);
    // The final 1 is the API version that c.api has to match, so rows with 2 fail on it once their
    // shell version fits.
    auto checked =
        ui_update::compat::check_compatibility(c.version, c.min, c.max, c.api, c.running, 1);
    if (c.text == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().text(), c.text);
    }
  }
}

}  // namespace core_ui_update_compat_test
