// The Docker data-disk commands: `docker_disk_info` (where the data lies and
// its size, or null) and `move_docker_disk` (the move, with its progress on
// the call's channel and its step log in the local data directory), tasks
// whose work runs on the blocking pool; `docker_move_notice` (what the
// start's recovery of an interrupted move did, or null).
#pragma once

#include "app/lib/command_context.h"

namespace commands::docker_disk {

void register_docker_disk_commands(lib::CommandTable& table);

// Finishes or undoes a move that a crash cut short (its journal beside the
// data directory), on the blocking pool; not awaited. Nothing without one.
void recover_interrupted_move_later(runtime::Runtime& rt);

}  // namespace commands::docker_disk
