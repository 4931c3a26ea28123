#include "core/store/marks.h"

#include "core/store/row_fields.h"

namespace store::marks {

namespace fields = store::row_fields;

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

}  // namespace store::marks
