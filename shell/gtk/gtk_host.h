// The desktop host: GTK 3 windows with a WebKitGTK web view, the interface
// served from the app scheme "tessaloom://app/", schemes as local WebKit URI
// schemes, commands through a script message handler accepted only from the
// top-level interface document, tray through Ayatana AppIndicator.
// All entry points run on the main (GTK) thread.
#pragma once

#include "shell/shell.h"

namespace shell::gtk {

// Starts GTK on the display; false when there is none or GTK cannot open it.
bool init(int* argc, char*** argv);

// Runs the application until it exits (after init() succeeded); returns the
// exit code, 101 after a set-up failure. `restart` is set when a restart was
// asked for.
int run(AppSpec app_spec, bool* restart);

}  // namespace shell::gtk
