// Marks: highlights and notes anchored in an article's content, the new mark read from a command
// argument, the article form the marks export lists, and the statements of the mark commands. The
// anchor is the interface's business: it is stored as sent and only refused when empty. Every
// function borrows one pooled connection per statement; any thread but the event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/db.h"
#include "core/store/pool.h"

namespace store::marks {

// One row of `marks`. The paths are child-index paths from the content root; `quote` finds the
// anchor again when a path no longer fits the content.
struct Mark {
  std::int64_t id = 0;
  std::int64_t article_id = 0;
  std::string kind;  // "highlight" or "note"
  std::string color;
  std::string style;  // "marker", "underline" or "wavy"
  std::string note;
  std::string start_path;
  std::int64_t start_offset = 0;
  std::string end_path;
  std::int64_t end_offset = 0;
  std::string quote;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Mark&) const = default;
};

// The highlight or note to add, as the interface sends it; the command checks the values, not the
// reader.
struct NewMark {
  std::int64_t article_id = 0;
  std::string kind;
  std::string color;
  std::string style;
  std::string note;
  std::string start_path;
  std::int64_t start_offset = 0;
  std::string end_path;
  std::int64_t end_offset = 0;
  std::string quote;
  bool operator==(const NewMark&) const = default;
};

// An article that has marks, as the marks export needs it.
struct MarksExportArticle {
  std::int64_t id = 0;
  std::string title;
  std::string link;
  std::string author;
  std::string feed_title;
  std::optional<std::int64_t> published_at;
  bool operator==(const MarksExportArticle&) const = default;
};

// Row decoders, by column name. Fail with Db naming the column.
Result<Mark> decode_mark(const db::Row& row);
Result<MarksExportArticle> decode_marks_export_article(const db::Row& row);

// How many characters (scalar values) of a note are kept.
inline constexpr std::size_t kNoteLimit = 2000;

// The check add and update share, first failure wins: kind "highlight" or "note", style "marker",
// "underline" or "wavy" (both byte for byte), colour "#" and 3, 6 or 8 hex digits of either case.
// Fails with InvalidMark.
Result<void> validate(std::string_view kind, std::string_view style, std::string_view color);

// Checks `mark` (fields, then a non-empty start and end path), cuts the note to kNoteLimit
// characters and stores it with created_at = updated_at = now. Returns the stored row. Fails with
// InvalidMark, or Db (also for an article that does not exist).
Result<Mark> add(const Pool& pool, const NewMark& mark);

// New colour, style and (cut) note, checked against the stored kind, with updated_at now. Fails
// with NotFound "标记不存在" for an unknown id (before any field check), InvalidMark or Db. A mark
// deleted between the kind lookup and the update is no failure.
Result<void> update(const Pool& pool, std::int64_t id, std::string_view color,
                    std::string_view style, std::string_view note);

// The article's marks, oldest first, id breaking ties. Fails with Db.
Result<std::vector<Mark>> list_for_article(const Pool& pool, std::int64_t article_id);

// Deletes the mark; an unknown id is no failure. Fails with Db.
Result<void> remove(const Pool& pool, std::int64_t id);

}  // namespace store::marks

namespace store {
using marks::Mark;
using marks::MarksExportArticle;
using marks::NewMark;
}  // namespace store

template <>
struct json::Record<store::marks::Mark> {
  using M = store::marks::Mark;
  static constexpr std::string_view name = "Mark";
  static constexpr auto members = std::make_tuple(
      json::required("id", &M::id), json::required("article_id", &M::article_id),
      json::required("kind", &M::kind), json::required("color", &M::color),
      json::required("style", &M::style), json::required("note", &M::note),
      json::required("start_path", &M::start_path),
      json::required("start_offset", &M::start_offset), json::required("end_path", &M::end_path),
      json::required("end_offset", &M::end_offset), json::required("quote", &M::quote),
      json::required("created_at", &M::created_at), json::required("updated_at", &M::updated_at));
};

// Read from the `mark` argument: null is refused everywhere; note and quote default to "".
template <>
struct json::Record<store::marks::NewMark> {
  using M = store::marks::NewMark;
  static constexpr std::string_view name = "NewMark";
  static constexpr auto members = std::make_tuple(
      json::required("article_id", &M::article_id), json::required("kind", &M::kind),
      json::required("color", &M::color), json::required("style", &M::style),
      json::defaulted("note", &M::note), json::required("start_path", &M::start_path),
      json::required("start_offset", &M::start_offset), json::required("end_path", &M::end_path),
      json::required("end_offset", &M::end_offset), json::defaulted("quote", &M::quote));
};
