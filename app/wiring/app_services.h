#pragma once

#include "app/shell/shell_services.h"

namespace vorlind {

// The shell's services from the rest of the app: the art and palette caches, the Plex
// direct-connection URL protocol, the three preference stores synced with the cloud
// preference service, and the settings window.
ShellServices makeAppServices();

}  // namespace vorlind
