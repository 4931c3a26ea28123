#include "core/store/folders.h"

#include "core/store/row_fields.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace store::folders {

namespace rf = row_fields;

Result<Folder> decode_folder(const db::Row& row) {
  Folder f;
  f.account_id = TRY(rf::optional_integer(row, "account_id"));
  f.id = TRY(rf::integer(row, "id"));
  f.name = TRY(rf::text(row, "name"));
  f.created_at = TRY(rf::integer(row, "created_at"));
  f.pinned = TRY(rf::flag(row, "pinned"));
  f.kind = TRY(rf::text(row, "kind"));
  return f;
}

Result<FolderWithCount> decode_folder_with_count(const db::Row& row) {
  FolderWithCount f;
  static_cast<Folder&>(f) = TRY(decode_folder(row));
  f.unread_count = TRY(rf::integer(row, "unread_count"));
  return f;
}

Result<std::string> normalize_name(std::string_view entered) {
  const std::string_view trimmed = util::utf8::trim(entered);
  if (trimmed.empty()) return Error::invalid_folder("名称不能为空");
  if (util::utf8::count_scalars(trimmed) > 60)
    return Error::invalid_folder("名称过长（上限 60 字符）");
  return std::string(trimmed);
}

Result<std::vector<FolderWithCount>> list_with_counts(const Pool& pool) {
  return pool::query_all(
      pool,
      "SELECT f.*, (SELECT COUNT(*) FROM articles a JOIN feeds fd ON fd.id = a.feed_id"
      " WHERE fd.folder_id = f.id AND a.read = 0) AS unread_count FROM folders f"
      " ORDER BY f.pinned DESC, f.name COLLATE NOCASE",
      decode_folder_with_count);
}

Result<Folder> insert(const Pool& pool, std::string_view name, std::string_view kind) {
  if (kind != "feed" && kind != "book")
    return Error::invalid_folder("未知文件夹类别: " + std::string(kind));
  const std::string trimmed = TRY(normalize_name(name));
  auto row = pool::query_one(
      pool, "INSERT INTO folders (name, created_at, kind) VALUES (?, ?, ?) RETURNING *",
      decode_folder, trimmed, util::unix_now(), kind);
  if (!row.ok()) {
    if (db::is_unique_violation(row.error())) return Error::folder_exists(trimmed);
    return std::move(row).error();
  }
  if (!row->has_value()) return db::no_rows_error();
  return std::move(**row);
}

Result<Folder> create_feed_folder(const Pool& pool, std::string_view name) {
  return insert(pool, name, "feed");
}

Result<std::optional<Folder>> find_local_by_name(const Pool& pool, std::string_view name) {
  return pool::query_one(pool, "SELECT * FROM folders WHERE name = ? AND account_id IS NULL",
                         decode_folder, name);
}

Result<void> ensure_not_account_folder(const Pool& pool, std::int64_t folder_id) {
  const auto owned = TRY(pool::query_one(
      pool, "SELECT account_id IS NOT NULL FROM folders WHERE id = ?",
      [](const db::Row& row) { return row.get_at<bool>(0); }, folder_id));
  if (owned.value_or(false)) return Error::account("账户分组请在阅读服务的网页中管理");
  return error::ok();
}

}  // namespace store::folders
