/*
 * Maps account rows to Account values and keeps the queue of flag changes that a sync pass
 * uploads. Credentials are clear in memory and sealed in the table: set_credential seals before it
 * writes, and decode_account opens on every read. map_remote_item must have linked an article
 * before queue_pending_state can queue anything for it, because the queue takes its remote ids
 * from account_articles. From there list_pending_states hands rows to the pass,
 * delete_uploaded_state removes the ones sent, and apply_server_flags lets those still queued
 * override the server.
 */
#include "core/store/accounts.h"

#include "core/secret/secret.h"
#include "core/store/row_fields.h"
#include "core/util/util.h"

namespace store::accounts {

namespace fields = row_fields;

Result<Account> decode_account(const db::Row& row, const secret::Sealer& sealer) {
  Account a;
  a.id = TRY(fields::integer(row, "id"));
  a.kind = TRY(fields::text(row, "kind"));
  a.name = TRY(fields::text(row, "name"));
  a.endpoint = TRY(fields::text(row, "endpoint"));
  a.username = TRY(fields::text(row, "username"));
  // TRY guards only the column read. A credential that does not open yields an empty optional, not
  // an error, so the rest of the account stays usable.
  a.credential = sealer.open(TRY(fields::text(row, "credential")));
  a.last_synced_at = TRY(fields::optional_integer(row, "last_synced_at"));
  a.last_error = TRY(fields::optional_text(row, "last_error"));
  a.created_at = TRY(fields::integer(row, "created_at"));
  a.sync_cursor = TRY(fields::text(row, "sync_cursor"));
  return a;
}

Result<PendingState> decode_pending_state(const db::Row& row) {
  PendingState s;
  s.account_id = TRY(fields::integer(row, "account_id"));
  s.remote_id = TRY(fields::text(row, "remote_id"));
  s.field = TRY(fields::text(row, "field"));
  s.value = TRY(fields::flag(row, "value"));
  s.updated_at = TRY(fields::integer(row, "updated_at"));
  return s;
}

Result<std::optional<Account>> get(const Pool& pool, const secret::Sealer& sealer,
                                   std::int64_t id) {
  auto decode = [&sealer](const db::Row& row) { return decode_account(row, sealer); };
  return pool::query_one(pool, "SELECT * FROM accounts WHERE id=?", decode, id);
}

Result<std::vector<Account>> list(const Pool& pool, const secret::Sealer& sealer) {
  auto decode = [&sealer](const db::Row& row) { return decode_account(row, sealer); };
  // Names that differ only in ASCII case compare equal under NOCASE, so the id settles their order
  // and keeps it the same between calls.
  return pool::query_all(pool, "SELECT * FROM accounts ORDER BY name COLLATE NOCASE,id", decode);
}

Result<void> set_sync_cursor(const Pool& pool, std::int64_t id, std::string_view cursor) {
  TRY(pool::execute(pool, "UPDATE accounts SET sync_cursor=? WHERE id=?", cursor, id));
  return error::ok();
}

Result<void> set_credential(db::Connection& conn, const secret::Sealer& sealer, std::int64_t id,
                            std::string_view credential) {
  // Sealing comes first so that a failure returns with the old credential still in the row. An
  // empty credential seals to the empty text and so reads back as "", not as absent.
  std::string sealed = TRY(sealer.seal(credential));
  TRY(db::execute(conn, "UPDATE accounts SET credential=? WHERE id=?", sealed, id));
  return error::ok();
}

Result<std::string> credential_or_reask(const Account& account) {
  // The test is for presence, not for text: an account saved with an empty credential gets "" back
  // as a success.
  if (!account.credential) return Error::account(std::string(secret::kReenterText));
  return *account.credential;
}

Result<std::vector<PendingState>> list_pending_states(const Pool& pool, std::int64_t account_id) {
  // One bulk mark can stamp many rows with the same second; remote_id and field then fix the order
  // among them.
  return pool::query_all(
      pool,
      "SELECT * FROM account_pending_states WHERE account_id=? ORDER BY updated_at,remote_id,field",
      decode_pending_state, account_id);
}

Result<void> queue_pending_state(db::Connection& tx, std::span<const std::int64_t> article_ids,
                                 std::string_view field, bool value) {
  if (article_ids.empty()) return error::ok();
  // Without any remote copy nothing can be queued; a bulk mark of local articles would
  // otherwise run ten thousand statements that find no row.
  if (!TRY(db::query_value<bool>(tx, "SELECT EXISTS(SELECT 1 FROM account_articles)"))) {
    return error::ok();
  }
  // MAX(..., old + 1): a re-queue within the same second must still look newer than
  // the copy a running sync pass read, or that pass's delete would remove it.
  db::Statement queue = TRY(
      tx.prepare("INSERT INTO account_pending_states(account_id,remote_id,field,value,updated_at) "
                 "SELECT account_id,remote_id,?,?,? FROM account_articles WHERE article_id=? "
                 "ON CONFLICT(account_id,remote_id,field) DO UPDATE SET value=excluded.value,"
                 "updated_at=MAX(excluded.updated_at,account_pending_states.updated_at+1)"));
  // Prepared once for the whole list: a bulk mark queues ten thousand.
  for (std::int64_t id : article_ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before bind_all.
    queue.reset();
    // The SELECT gives one row per mapping, so an article held by two accounts queues two states.
    // With a stored updated_at of 100 and the clock still at 100, the upsert writes MAX(100, 101)
    // = 101; if the clock then steps back to 90, the next one writes 102.
    TRY(queue.bind_all(field, value ? 1 : 0, util::unix_now(), id));
    TRY(queue.run());
  }
  return error::ok();
}

Result<bool> delete_uploaded_state(db::Connection& conn, const PendingState& sent) {
  // Suppose value 1 was sent at updated_at 100 and the user toggles twice during the upload: the
  // row holds 1 again, but at 102, so only the time tells it from the sent one and it stays
  // queued.
  std::int64_t removed = TRY(db::execute(
      conn,
      "DELETE FROM account_pending_states WHERE account_id=? AND remote_id=? AND field=? "
      "AND value=? AND updated_at=?",
      sent.account_id, sent.remote_id, sent.field, sent.value ? 1 : 0, sent.updated_at));
  return removed > 0;
}

Result<void> map_remote_item(db::Connection& conn, std::int64_t account_id,
                             std::string_view remote_id, std::int64_t article_id) {
  TRY(db::execute(conn,
                  "INSERT INTO account_articles(account_id,remote_id,article_id) VALUES(?,?,?) "
                  "ON CONFLICT(account_id,remote_id) DO UPDATE SET article_id=excluded.article_id",
                  account_id, remote_id, article_id));
  return error::ok();
}

Result<void> apply_server_flags(db::Connection& conn, std::int64_t account_id,
                                std::string_view remote_id, std::int64_t article_id,
                                bool server_read, bool server_starred) {
  // A subquery without a matching row gives NULL, and COALESCE then falls through to the server's
  // flag. A queued 0 is not NULL, so it wins too: with read=0 pending and the server reporting
  // read and starred, the article ends up unread and starred.
  TRY(db::execute(conn,
                  "UPDATE articles SET read=COALESCE((SELECT value FROM account_pending_states "
                  "WHERE account_id=?1 AND remote_id=?2 AND field='read'),?3),"
                  "starred=COALESCE((SELECT value FROM account_pending_states "
                  "WHERE account_id=?1 AND remote_id=?2 AND field='starred'),?4) WHERE id=?5",
                  account_id, remote_id, server_read ? 1 : 0, server_starred ? 1 : 0, article_id));
  return error::ok();
}

}  // namespace store::accounts
