/*
 * Reads and writes the folders table and moves feeds between its rows. Rows come back through
 * decode_folder, and names go in through normalize_name on both insert and rename. insert and
 * find_local_by_name borrow a connection and hand it to their _on forms, so a caller inside a
 * transaction runs the same code. A folder is local while its account_id is NULL;
 * ensure_not_account_folder tests that, and move_feed calls it before writing. Name clashes are
 * left to the UNIQUE constraint on folders.name instead of being looked up first.
 */
#include "core/store/folders.h"

#include "core/store/feeds.h"
#include "core/store/official.h"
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
  // Assigns through the base reference, so the shared columns are decoded in one place;
  // unread_count is filled separately below.
  static_cast<Folder&>(f) = TRY(decode_folder(row));
  f.unread_count = TRY(rf::integer(row, "unread_count"));
  return f;
}

Result<std::string> normalize_name(std::string_view entered) {
  const std::string_view trimmed = util::utf8::trim(entered);
  if (trimmed.empty()) return Error::invalid_folder("名称不能为空");
  // The length is taken after trimming and in scalars, not bytes: 60 Chinese characters take 180
  // bytes in UTF-8 and still pass.
  if (util::utf8::count_scalars(trimmed) > 60)
    return Error::invalid_folder("名称过长（上限 60 字符）");
  return std::string(trimmed);
}

Result<std::vector<FolderWithCount>> list_with_counts(const Pool& pool) {
  // The count is a subquery per folder, not a join, so a folder without feeds or unread articles
  // still gives a row, with 0. The alias unread_count is the column name the decoder looks up.
  return pool::query_all(
      pool,
      "SELECT f.*, (SELECT COUNT(*) FROM articles a JOIN feeds fd ON fd.id = a.feed_id"
      " WHERE fd.folder_id = f.id AND a.read = 0) AS unread_count FROM folders f"
      " ORDER BY f.pinned DESC, f.name COLLATE NOCASE",
      decode_folder_with_count);
}

Result<Folder> insert(const Pool& pool, std::string_view name, std::string_view kind) {
  pool::PooledConnection conn = TRY(pool.acquire());
  return insert_on(*conn, name, kind);
}

Result<Folder> insert_on(db::Connection& conn, std::string_view name, std::string_view kind) {
  if (kind != "feed" && kind != "book")
    return Error::invalid_folder("未知文件夹类别: " + std::string(kind));
  const std::string trimmed = TRY(normalize_name(name));
  // account_id is not in the column list, so it stays NULL and the folder is local; pinned takes
  // its default of 0. RETURNING hands back the row with its new id in the same statement.
  auto row = db::query_one(
      conn, "INSERT INTO folders (name, created_at, kind) VALUES (?, ?, ?) RETURNING *",
      decode_folder, trimmed, util::unix_now(), kind);
  if (!row.ok()) {
    // The constraint spans the whole table, so a book folder or an account's folder with this name
    // also lands here.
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
  pool::PooledConnection conn = TRY(pool.acquire());
  return find_local_by_name_on(*conn, name);
}

Result<std::optional<Folder>> find_local_by_name_on(db::Connection& conn, std::string_view name) {
  // The name is compared as given, without normalize_name: " News" does not find "News". A miss
  // does not mean the name is free, since an account folder may hold it.
  return db::query_one(conn, "SELECT * FROM folders WHERE name = ? AND account_id IS NULL",
                       decode_folder, name);
}

Result<void> ensure_not_account_folder(const Pool& pool, std::int64_t folder_id) {
  const auto owned = TRY(pool::query_one(
      pool, "SELECT account_id IS NOT NULL FROM folders WHERE id = ?",
      [](const db::Row& row) { return row.get_at<bool>(0); }, folder_id));
  // An unknown id gives no row, which value_or turns into false and so into success.
  if (owned.value_or(false)) return Error::account("账户分组请在阅读服务的网页中管理");
  return error::ok();
}

Result<void> move_feed(const Pool& pool, std::int64_t feed_id,
                       std::optional<std::int64_t> folder_id) {
  TRY(official::ensure_not_system_feed(pool, feed_id));
  // An unknown feed id passes this test, and the UPDATE below then matches no row.
  if (auto feed = TRY(feeds::get(pool, feed_id)); feed && feed->account_id)
    return Error::account("账户分组请在阅读服务的网页中管理");
  if (folder_id) TRY(ensure_not_account_folder(pool, *folder_id));
  TRY(pool::execute(pool, "UPDATE feeds SET folder_id = ? WHERE id = ?", folder_id, feed_id));
  return error::ok();
}

Result<void> rename(const Pool& pool, std::int64_t folder_id, std::string_view name) {
  const std::string normalized = TRY(normalize_name(name));
  auto done =
      pool::execute(pool, "UPDATE folders SET name = ? WHERE id = ?", normalized, folder_id);
  if (!done.ok()) {
    // A folder may be renamed to the name it already has, because a row does not clash with
    // itself.
    if (db::is_unique_violation(done.error())) return Error::folder_exists(normalized);
    return std::move(done).error();
  }
  return error::ok();
}

Result<void> delete_folder(const Pool& pool, std::int64_t folder_id) {
  // Feeds are detached by ON DELETE SET NULL on feeds.folder_id, which SQLite carries out when
  // foreign keys are enabled on the connection.
  TRY(pool::execute(pool, "DELETE FROM folders WHERE id = ?", folder_id));
  return error::ok();
}

Result<void> set_pinned(const Pool& pool, std::int64_t folder_id, bool pinned) {
  TRY(pool::execute(pool, "UPDATE folders SET pinned = ? WHERE id = ?", pinned, folder_id));
  return error::ok();
}

}  // namespace store::folders
