// Account store: remote reader accounts, their paging position, and the queue of
// pending states (local read/starred changes of remote items that wait for upload).
// Every function may be called from any thread; each borrows one pooled connection
// for one statement, except those that take a connection, which run inside the
// caller's transaction on the caller's thread.
//
// Pending-state queue (see docs/pending_states.md):
//   1. One row per remote item and field: queueing again replaces the value and
//      strictly increases `updated_at`, even within one second.
//   2. A sync pass deletes only what it sent: the row must still hold the value and
//      `updated_at` it uploaded, so a change queued during the upload survives.
//   3. Pending beats the server: while a state is queued, the server's flag for that
//      field does not overwrite the local one.
//   4. Nothing is deleted without a successful upload; a pass that dies after the
//      upload re-sends the same states next time, which the server takes as no-ops.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/store/db.h"
#include "core/store/pool.h"

namespace secret {
class Sealer;
}

namespace store::accounts {

// One row of `accounts`.
struct Account {
  std::int64_t id = 0;
  std::string kind;
  std::string name;
  std::string endpoint;
  std::string username;
  // The clear credential ("" when none). Absent when the stored value is sealed under
  // a key this installation no longer has: the user must enter it again.
  std::optional<std::string> credential;
  std::optional<std::int64_t> last_synced_at;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::string sync_cursor;

  bool operator==(const Account&) const = default;
};

// One row of `account_pending_states`.
struct PendingState {
  std::int64_t account_id = 0;
  std::string remote_id;
  std::string field;  // "read" or "starred"
  bool value = false;
  std::int64_t updated_at = 0;

  bool operator==(const PendingState&) const = default;
};

// Decoders by column name, for "SELECT *" and "RETURNING *" rows. The credential is
// opened with `sealer` (clear text from older versions passes unchanged). Fail with
// Db naming the column that is missing or of another type.
Result<Account> decode_account(const db::Row& row, const secret::Sealer& sealer);
Result<PendingState> decode_pending_state(const db::Row& row);

// The account with `id`, or nullopt when there is none. Fails with Db.
Result<std::optional<Account>> get(const Pool& pool, const secret::Sealer& sealer, std::int64_t id);
// Every account by name (ASCII case ignored), then id. A credential that no longer
// opens does not fail the list. Fails with Db.
Result<std::vector<Account>> list(const Pool& pool, const secret::Sealer& sealer);
// Stores `cursor` unchanged ("" = no paging under way); an unknown id changes nothing.
// Fails with Db.
Result<void> set_sync_cursor(const Pool& pool, std::int64_t id, std::string_view cursor);
// Seals `credential` and stores it for account `id`, on `conn` (inside the caller's
// transaction when it has one); an unknown id changes nothing. Fails with Io when
// sealing is impossible, or Db; nothing is written then.
Result<void> set_credential(db::Connection& conn, const secret::Sealer& sealer, std::int64_t id,
                            std::string_view credential);
// The clear credential of `account`; fails with Account asking the user to enter the
// password again when it could not be opened.
Result<std::string> credential_or_reask(const Account& account);

// ---- The queue ----

// The account's pending states, oldest `updated_at` first, then by remote id and field.
// Fails with Db.
Result<std::vector<PendingState>> list_pending_states(const Pool& pool, std::int64_t account_id);

// Queues `field` = `value` for the remote item of each article that has one, in the
// caller's open transaction on `tx` (so the flag change and its states commit or roll
// back together); articles without a remote item queue nothing. Fails with Db (also
// for a field other than "read" or "starred"); the caller's transaction must then
// roll back.
Result<void> queue_pending_state(db::Connection& tx, std::span<const std::int64_t> article_ids,
                                 std::string_view field, bool value);

// ---- The sync pass's side ----

// Removes `sent` after its upload succeeded, only if the row still holds exactly the
// value and `updated_at` that were sent. Returns whether it was removed. Fails with Db.
Result<bool> delete_uploaded_state(db::Connection& conn, const PendingState& sent);
// Maps the account's remote item to the local article (re-pointing an existing
// mapping). Fails with Db.
Result<void> map_remote_item(db::Connection& conn, std::int64_t account_id,
                             std::string_view remote_id, std::int64_t article_id);
// Sets the article's flags to the server's, except a field that has a pending state,
// which takes the pending value instead. Fails with Db.
Result<void> apply_server_flags(db::Connection& conn, std::int64_t account_id,
                                std::string_view remote_id, std::int64_t article_id,
                                bool server_read, bool server_starred);

}  // namespace store::accounts

namespace store {
using accounts::Account;
using accounts::PendingState;
}  // namespace store
