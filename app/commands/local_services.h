// The local-services commands: Docker status and start, the base address of
// a service container, the deployment of the official-account service, and
// the official-account commands (authorisation, QR login, bookshelf, add,
// collect, article lookup). All are tasks; Docker work runs on the blocking
// pool, and the official-account commands hold the client cache's lock
// through their whole exchange with the service.
#pragma once

#include "app/lib/command_context.h"

namespace commands::local_services {

void register_local_service_commands(lib::CommandTable& table);

}  // namespace commands::local_services
