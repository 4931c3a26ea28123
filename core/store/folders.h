// Folder store: feed and book folders, and the folders that mirror a remote
// account's groups (one name space for all). The name rule is shared with
// OPML import. Any thread; each call borrows one pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/db.h"
#include "core/store/pool.h"

namespace store::folders {

// One row of `folders`. The account comes first, as in its JSON form.
struct Folder {
  std::optional<std::int64_t> account_id;  // none for a local folder
  std::int64_t id = 0;
  std::string name;
  std::int64_t created_at = 0;
  bool pinned = false;
  std::string kind;  // "feed" or "book"

  bool operator==(const Folder&) const = default;
};

// The folder list entry: a Folder with the unread articles of all its feeds.
struct FolderWithCount : Folder {
  std::int64_t unread_count = 0;

  bool operator==(const FolderWithCount&) const = default;
};

// Row decoders by column name. Fail with Db naming a missing or mistyped column.
Result<Folder> decode_folder(const db::Row& row);
Result<FolderWithCount> decode_folder_with_count(const db::Row& row);

// The name to store for a folder name as entered: trimmed of White_Space at
// both ends, 1 to 60 Unicode scalars. Fails with InvalidFolder
// ("名称不能为空", "名称过长（上限 60 字符）").
Result<std::string> normalize_name(std::string_view entered);

// Every folder (feed, book and account) with its unread count, pinned first, then by
// name (ASCII case folded). Fails with Db.
Result<std::vector<FolderWithCount>> list_with_counts(const Pool& pool);

// Creates a local folder of `kind` ("feed" or "book") under the normalised name and
// returns it. Fails with InvalidFolder ("未知文件夹类别: {kind}", checked first, or a
// name rule text), FolderExists with the trimmed name when any folder has it, or Db.
Result<Folder> insert(const Pool& pool, std::string_view name, std::string_view kind);
// insert() with the kind "feed".
Result<Folder> create_feed_folder(const Pool& pool, std::string_view name);

// The local folder (either kind) whose name is byte-for-byte `name`, or none. Fails
// with Db.
Result<std::optional<Folder>> find_local_by_name(const Pool& pool, std::string_view name);

// insert() and find_local_by_name() on `conn`, for work that creates folders
// in the transaction of its other writes.
Result<Folder> insert_on(db::Connection& conn, std::string_view name, std::string_view kind);
Result<std::optional<Folder>> find_local_by_name_on(db::Connection& conn, std::string_view name);

// Fails with Account ("账户分组请在阅读服务的网页中管理") when `folder_id` names a folder
// of a remote account, or Db; an unknown id succeeds.
Result<void> ensure_not_account_folder(const Pool& pool, std::int64_t folder_id);

// Moves a feed into `folder_id`, or out of every folder with none. Refuses the
// announcement feed (SystemFeed), a feed of a remote account and a folder of one
// (Account "账户分组请在阅读服务的网页中管理"); any local folder of either kind is
// accepted. Fails with Db, also for a folder id that names no folder.
Result<void> move_feed(const Pool& pool, std::int64_t feed_id,
                       std::optional<std::int64_t> folder_id);
// Renames to the normalised name. Fails with InvalidFolder, FolderExists carrying the
// normalised name, or Db. An unknown id is a silent success. No account guard here.
Result<void> rename(const Pool& pool, std::int64_t folder_id, std::string_view name);
// Deletes the folder; its feeds stay, outside any folder. Fails with Db.
Result<void> delete_folder(const Pool& pool, std::int64_t folder_id);
Result<void> set_pinned(const Pool& pool, std::int64_t folder_id, bool pinned);

}  // namespace store::folders

// JSON forms; the account comes first, null for a local folder.
template <>
struct json::Record<store::folders::Folder> {
  using F = store::folders::Folder;
  static constexpr std::string_view name = "Folder";
  static constexpr auto members = std::make_tuple(
      json::optional("account_id", &F::account_id), json::required("id", &F::id),
      json::required("name", &F::name), json::required("created_at", &F::created_at),
      json::required("pinned", &F::pinned), json::required("kind", &F::kind));
};

template <>
struct json::Record<store::folders::FolderWithCount> {
  static constexpr std::string_view name = "FolderWithCount";
  static constexpr auto members = json::extend<store::folders::Folder>(
      json::required("unread_count", &store::folders::FolderWithCount::unread_count));
};

namespace store {
using folders::Folder;
using folders::FolderWithCount;
}  // namespace store
