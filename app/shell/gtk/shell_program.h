#pragma once

#include "app/shell/shell_services.h"

namespace vorlind {

// The desktop app: GTK on the main thread, the engine's flat interface behind the engine
// model, the visualizer on its own GL context, the media controls on the session bus, and
// the app delegate over all of it. Returns when the user quits (or on SIGINT / SIGTERM),
// after the engine has been let go of.
int runShellProgram(int argc, char** argv, ShellServices services);

}  // namespace vorlind
