/*
 * Checks, stores, changes and lists the marks of an article. add and update run the same validate
 * and cut_note, so a stored mark obeys the same rules whichever way it was last written. Writes
 * enter write_gate at Interactive priority, after the field checks, so a refused mark does not
 * wait for a turn; reads do not enter it. decode_mark turns full rows back into Mark for both add
 * and list_for_article.
 */
#include "core/store/marks.h"

#include <string>

#include "core/store/row_fields.h"
#include "core/store/write_gate.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace store::marks {

namespace fields = store::row_fields;

namespace {

// The column order here must match the argument order in add: twelve placeholders, with the two
// timestamps last. RETURNING * supplies the columns decode_mark reads by name.
constexpr std::string_view kInsertSql =
    "INSERT INTO marks (article_id, kind, color, style, note, start_path, start_offset, end_path, "
    "end_offset, quote, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "RETURNING *";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_color(std::string_view color) {
  // The sizes include the '#': 4, 7 and 9 stand for 3, 6 and 8 digits. This test also keeps
  // front() from being called on an empty view.
  if (color.size() != 4 && color.size() != 7 && color.size() != 9) return false;
  if (color.front() != '#') return false;
  for (char c : color.substr(1))
    if (!is_hex_digit(c)) return false;
  return true;
}

// Cuts by scalar value, so a multi-byte character is never split. A longer note is shortened
// silently instead of being refused.
std::string cut_note(std::string_view note) {
  return std::string(util::utf8::first_scalars(note, kNoteLimit));
}

}  // namespace

Result<Mark> decode_mark(const db::Row& row) {
  Mark m;
  m.id = TRY(fields::integer(row, "id"));
  m.article_id = TRY(fields::integer(row, "article_id"));
  m.kind = TRY(fields::text(row, "kind"));
  m.color = TRY(fields::text(row, "color"));
  m.style = TRY(fields::text(row, "style"));
  m.note = TRY(fields::text(row, "note"));
  m.start_path = TRY(fields::text(row, "start_path"));
  m.start_offset = TRY(fields::integer(row, "start_offset"));
  m.end_path = TRY(fields::text(row, "end_path"));
  m.end_offset = TRY(fields::integer(row, "end_offset"));
  m.quote = TRY(fields::text(row, "quote"));
  m.created_at = TRY(fields::integer(row, "created_at"));
  m.updated_at = TRY(fields::integer(row, "updated_at"));
  return m;
}

Result<MarksExportArticle> decode_marks_export_article(const db::Row& row) {
  MarksExportArticle a;
  a.id = TRY(fields::integer(row, "id"));
  a.title = TRY(fields::text(row, "title"));
  a.link = TRY(fields::text(row, "link"));
  a.author = TRY(fields::text(row, "author"));
  a.feed_title = TRY(fields::text(row, "feed_title"));
  a.published_at = TRY(fields::optional_integer(row, "published_at"));
  return a;
}

Result<void> validate(std::string_view kind, std::string_view style, std::string_view color) {
  if (kind != "highlight" && kind != "note") {
    return Error::invalid_mark("未知标记类型: " + std::string(kind));
  }
  if (style != "marker" && style != "underline" && style != "wavy") {
    return Error::invalid_mark("未知笔型: " + std::string(style));
  }
  if (!is_color(color)) return Error::invalid_mark("颜色格式非法");
  return error::ok();
}

Result<Mark> add(const Pool& pool, const NewMark& mark) {
  TRY(validate(mark.kind, mark.style, mark.color));
  if (mark.start_path.empty() || mark.end_path.empty()) {
    return Error::invalid_mark("标记锚点为空");
  }
  // One clock reading serves both timestamps, so a new mark has created_at equal to updated_at.
  const std::int64_t now = util::unix_now();
  // turn is a local that lives until the function returns, so it spans the INSERT; an unnamed
  // result would be destroyed at the end of this line.
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  std::optional<Mark> stored =
      TRY(pool::query_one(pool, kInsertSql, decode_mark, mark.article_id, mark.kind, mark.color,
                          mark.style, cut_note(mark.note), mark.start_path, mark.start_offset,
                          mark.end_path, mark.end_offset, mark.quote, now, now));
  if (!stored) return db::no_rows_error();
  return std::move(*stored);
}

Result<void> update(const Pool& pool, std::int64_t id, std::string_view color,
                    std::string_view style, std::string_view note) {
  // The caller does not send the kind, so it is read from the row for validate. Reading it before
  // the write turn is enough because update never changes kind.
  const std::optional<std::string> kind = TRY(pool::query_one(
      pool, "SELECT kind FROM marks WHERE id = ?", db::column<std::string>("kind"), id));
  if (!kind) return Error::not_found("标记不存在");
  TRY(validate(*kind, style, color));
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  // Anchor, quote and created_at are left alone; an edit touches the look, the note and
  // updated_at.
  TRY(pool::execute(pool,
                    "UPDATE marks SET color = ?, style = ?, note = ?, updated_at = ? WHERE id = ?",
                    color, style, cut_note(note), util::unix_now(), id));
  return error::ok();
}

Result<std::vector<Mark>> list_for_article(const Pool& pool, std::int64_t article_id) {
  // The article_id filter is served by idx_marks_article. An article without marks, or an unknown
  // id, gives an empty list.
  return pool::query_all(pool, "SELECT * FROM marks WHERE article_id = ? ORDER BY created_at, id",
                         decode_mark, article_id);
}

Result<void> remove(const Pool& pool, std::int64_t id) {
  // Deleting is a write too, so it takes a turn like add and update.
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  TRY(pool::execute(pool, "DELETE FROM marks WHERE id = ?", id));
  return error::ok();
}

}  // namespace store::marks
