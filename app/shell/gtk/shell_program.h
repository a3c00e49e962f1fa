#pragma once

#include "app/shell/shell_services.h"

namespace vorlind {

// The desktop app: GTK on the main thread, the engine's flat interface behind the engine
// model, the visualizer on its own GL context, the media controls and the tray item on the
// session bus, and the app delegate over all of it. One runs per user (the GApplication
// "org.vorlind.Music"): a later start of the desktop app has the running one show its
// visualizer window, and ends with status 0. Returns when the user quits (or on SIGINT /
// SIGTERM), after the engine has been let go of; every wait of the quit is bounded.
int runShellProgram(int argc, char** argv, bool verbose, ShellServices services);

}  // namespace vorlind
