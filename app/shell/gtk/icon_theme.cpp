/*
 * Appends one folder to the default icon theme's search path; an empty name leaves a later call
 * free to add one.
 */
#include "app/shell/gtk/icon_theme.h"

#include <gtk/gtk.h>

namespace vorlind {

void useAppIcons(const std::string& folder) {
    static bool added = false;
    if (added || folder.empty()) return;
    added = true;
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
}

}  // namespace vorlind
