// Links between the chapters of an EPUB book, in a form the reader can follow.
// A chapter file's links name other files of the package, which mean nothing
// once the chapters are articles; here they become "#c{n}" (chapter n, the
// number its article's guid ends in) or "#c{n}:{anchor}" (a place in it),
// relative to the chapter's own article link. Anchors keep their names as
// data-tl-anchor, the one anchor attribute the sanitiser lets through (ids
// would clash with the interface's own). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ebook/paths.h"

namespace ebook::links {

// The attribute that carries an anchor's name in stored chapter markup.
inline constexpr std::string_view kAnchorAttribute = "data-tl-anchor";

// Archive path of each chapter file to its chapter number (0 for the first),
// found relative to a chapter's directory at a cost that grows with the
// link only.
class ChapterIndex {
 public:
  ChapterIndex() = default;
  ChapterIndex(std::initializer_list<std::pair<std::string, std::size_t>> entries);
  // A path added again keeps its first number.
  void add(std::string_view path, std::size_t chapter) { index_.add(path, chapter); }
  paths::PathIndex::Dir dir(std::string_view directory) const { return index_.dir(directory); }
  std::optional<std::size_t> find(const paths::PathIndex::Dir& dir, std::string_view href) const {
    return index_.find(dir, href);
  }

 private:
  paths::PathIndex index_;
};

// `body` (chapter markup before sanitising) with every start tag that has an
// id, and every <a> with a name, also carrying that name as kAnchorAttribute,
// decoded and escaped as the sanitiser writes values, in double quotes.
// Tags the tokenizer reads only on its rarer paths, and values with a
// reference it reads only there, stay as written. Linear in the size of
// `body`; a body without anchors is returned as it came. Never fails.
std::string mark_anchors(std::string body);

// `html` (the sanitised markup of chapter `own`, whose file is in `chapter_dir`)
// with each <a href> that names a chapter file of `chapters`, or only a
// fragment, pointing at that chapter as above (the fragment decoded and
// escaped as the sanitiser writes values, so the result sanitises to
// itself). Addresses with a scheme, and files that are no chapter, stay as
// written. Linear in the size of `html` and the links' own lengths, not the
// directory's depth. Never fails.
std::string rewrite_chapter_links(std::string_view html, std::string_view chapter_dir,
                                  std::size_t own, const ChapterIndex& chapters);

}  // namespace ebook::links
