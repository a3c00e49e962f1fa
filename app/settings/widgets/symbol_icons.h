#pragma once

#include <string>

namespace vorlind {

// The icon-theme name (a freedesktop symbolic icon, present in Adwaita) that stands for one
// of the settings' symbol names; "image-missing" for a name with no counterpart.
const char* settingsIconName(const std::string& symbol);

}  // namespace vorlind
