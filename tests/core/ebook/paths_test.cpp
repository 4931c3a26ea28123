#include "core/ebook/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ebook/epub.h"

namespace paths_test {

// The index must name exactly the file resolve_path names, for every mix of
// "..", ".", empty segments, "/"-led hrefs and directories that are not
// normalised themselves.
TEST(PathIndexTest, FindsWhatResolvePathNames) {
  const std::vector<std::string> files = {"a.png",
                                          "img",
                                          "img/a.png",
                                          "OEBPS/Images/a.png",
                                          "OEBPS/Text/c1.xhtml",
                                          "OEBPS/Text/sub/c2.xhtml",
                                          "x/y/z/w.jpg",
                                          "./skipped.png",
                                          "a//b.png",
                                          "../up.png"};
  ebook::paths::PathIndex index;
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < files.size(); ++i) {
    index.add(files[i], i);
    by_path.emplace(files[i], i);
  }
  index.add("img", 99);  // a path added again keeps its first value
  const std::vector<std::string> dirs = {"",           "OEBPS",    "OEBPS/Text", "OEBPS/Text/sub",
                                         "OEBPS/../x", "./OEBPS/", "x/y/z/q/r",  "missing/deep",
                                         "..",         "img"};
  const std::vector<std::string> hrefs = {"a.png",
                                          "../a.png",
                                          "../../a.png",
                                          "/a.png",
                                          "Images/a.png",
                                          "../Images/a.png",
                                          "./c1.xhtml",
                                          "sub//c2.xhtml",
                                          "sub/../c1.xhtml",
                                          "../Text/sub/c2.xhtml",
                                          "img",
                                          "img/",
                                          "img/a.png",
                                          "",
                                          "..",
                                          "y/z/w.jpg",
                                          "../../w.jpg",
                                          "../w.jpg",
                                          "./skipped.png",
                                          "a//b.png",
                                          "../up.png",
                                          "/OEBPS/Images/a.png",
                                          "../../../../../../a.png",
                                          "q/../../w.jpg"};
  for (const std::string& dir : dirs) {
    const auto resolved_dir = index.dir(dir);
    for (const std::string& href : hrefs) {
      SCOPED_TRACE(dir + " + " + href);
      const auto it = by_path.find(ebook::epub::resolve_path(dir, href));
      const std::optional<std::size_t> want =
          it == by_path.end() || it->first != ebook::epub::normalize_path(it->first)
              ? std::nullopt
              : std::optional<std::size_t>(it->second);
      EXPECT_EQ(index.find(resolved_dir, href), want);
    }
  }
}

// Distinct deep directories would cost a node per segment: past its budget a
// path is left out (found as missing), while paths through nodes that exist
// still fit.
TEST(PathIndexTest, PathsPastTheNodeBudgetAreLeftOut) {
  ebook::paths::PathIndex index(6);  // the root and five more
  index.add("a/b/c.png", 1);         // 3 nodes
  index.add("x/y/z/w.png", 2);       // 4 more: left out
  index.add("a/b/d.png", 3);         // 1 more
  index.add("a/e.png", 4);           // 1 more: the last that fits
  index.add("a/f.png", 5);           // left out
  EXPECT_EQ(index.find("a/b/c.png"), 1u);
  EXPECT_EQ(index.find("x/y/z/w.png"), std::nullopt);
  EXPECT_EQ(index.find("a/b/d.png"), 3u);
  EXPECT_EQ(index.find("a/e.png"), 4u);
  EXPECT_EQ(index.find("a/f.png"), std::nullopt);
}

}  // namespace paths_test
