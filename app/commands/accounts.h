// The remote account commands: connect (create, or rename and change the
// credential after a fresh login), remove, list, sync now, and subscribe to
// or unsubscribe from a feed on the account's server. Tasks; they block on
// the network while they log in. The credential never leaves the backend.
#pragma once

#include "app/lib/command_context.h"

namespace commands::accounts {

// connect_account, remove_account, list_accounts, sync_account,
// subscribe_account, unsubscribe_account.
void register_account_commands(lib::CommandTable& table);

}  // namespace commands::accounts
