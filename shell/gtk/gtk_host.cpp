#include "shell/gtk/gtk_host.h"

namespace shell::gtk {
bool init(int*, char***) { return false; }
int run(AppSpec, bool*) { return 1; }
}  // namespace shell::gtk
