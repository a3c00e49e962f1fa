#pragma once

#include <string>

namespace vorlind {

// The app's own icons (the folder beside the program) added to GTK's icon theme, once, when
// the first thing that draws one is made: a window, the X11 tray icon. Looking the theme up
// loads GTK's style, which an app that only plays, with a StatusNotifier tray that draws its
// icon itself, never needs. An empty folder adds nothing. Main thread.
void useAppIcons(const std::string& folder);

}  // namespace vorlind
