// The program's start: what is registered with the shell, and the set-up
// step that prepares the data directory, the database and the state before
// the main window exists. The set-up step runs once on the shell's main
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lib/command_context.h"
#include "app/lib/deployment.h"
#include "core/secret/secret.h"

namespace shell {
class App;
struct WindowConfig;
}  // namespace shell

namespace runtime {
class Runtime;
}

namespace lib {

// The configuration of the one window, `main`.
shell::WindowConfig main_window_config();

struct SetupOptions {
  std::string identifier;
  runtime::Runtime* runtime = nullptr;  // must outlive the application
  // Looks up environment variables (getenv by default); tests replace it.
  std::function<const char*(const char*)> env;
  // The background refresh loop and the start-up preload; tests of the
  // set-up step alone turn them off, since both outlive the step.
  bool background_tasks = true;
  // Where the sealing key may live and how long the keyring may take.
  secret::InitOptions secrets;
  // The interface updater; run() creates it empty and hands it to the asset
  // provider before set-up fills it. Set-up makes one when it is null.
  std::shared_ptr<ui_update::SharedUpdater> updater;
  Deployment deployment;
  // The data directory's instance lock call (flock by default); a test stands
  // in for a file system without locks.
  int (*instance_lock)(int fd, int operation) = nullptr;
};

// Runs the set-up step; returns the failure text that ends the process (exit
// code 101, no window), or nothing once AppState is published, the window
// created and the tray built.
std::optional<std::string> setup(shell::App& app, const SetupOptions& options);

// Every command whose body exists.
CommandTable build_command_table();

// The program: registers everything with the shell and runs it.
int run(int argc, char** argv, const Deployment& deployment);

}  // namespace lib
