/*
 * Styles the settings window through one CSS sheet on the default GTK screen. install() parses the
 * sheet and attaches it, while addClass() tags widgets with the names its selectors look for; the
 * two meet only in those names. Every selector starts from the window's own class, so widgets
 * outside such a window keep their theme's look.
 */
#include "app/settings/widgets/settings_style.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/widget.h>

#include "app/seam/app_log.h"

namespace vorlind::settings_style {
namespace {

// Hover repeats the resting 6 % so that the theme's own hover colour does not show. The pressed
// rule weighs the same and stands later, so a row both hovered and pressed gets 10 %.
constexpr const char* kCss = R"css(
.vorlind-settings .settings-row {
  background-image: none;
  background-color: alpha(@theme_fg_color, 0.06);
  border: none;
  border-radius: 6px;
  box-shadow: none;
  text-shadow: none;
  outline-offset: -2px;
  padding: 8px 12px;
  min-height: 0;
}
.vorlind-settings button.settings-row:hover {
  background-color: alpha(@theme_fg_color, 0.06);
}
.vorlind-settings button.settings-row:active,
.vorlind-settings button.settings-row:checked {
  background-color: alpha(@theme_fg_color, 0.10);
}
.vorlind-settings .settings-card {
  background-color: alpha(@theme_fg_color, 0.06);
  border-radius: 8px;
  padding: 8px 12px;
}
.vorlind-settings .settings-title { font-weight: bold; font-size: 1.4em; }
.vorlind-settings .settings-headline { font-weight: bold; }
.vorlind-settings .settings-caption { font-size: 0.85em; }
.vorlind-settings .settings-caption2 { font-size: 0.75em; }
.vorlind-settings .settings-secondary { opacity: 0.6; }
.vorlind-settings .settings-tertiary { opacity: 0.35; }
.vorlind-settings .settings-digits { font-feature-settings: "tnum"; }
.vorlind-settings .settings-accent { color: @theme_selected_bg_color; opacity: 1; }
.vorlind-settings .settings-destructive { color: @error_color; }
.vorlind-settings button.settings-back {
  background-image: none;
  background-color: transparent;
  border: none;
  box-shadow: none;
  padding: 2px;
  min-height: 0;
  min-width: 0;
}
.vorlind-settings entry.settings-plain {
  background-image: none;
  background-color: transparent;
  border: none;
  box-shadow: none;
  min-height: 0;
  padding: 0;
}
.vorlind-settings separator.settings-line {
  background-color: alpha(@theme_fg_color, 0.1);
  min-height: 1px;
}
)css";

}  // namespace

// The flag is set only after success: with no default screen, or a sheet that fails to parse, the
// next call tries again.
void install() {
    static bool installed = false;
    if (installed) return;
    auto screen = Gdk::Screen::get_default();
    if (!screen) return;
    auto provider = Gtk::CssProvider::create();
    try {
        provider->load_from_data(kCss);
    } catch (const Glib::Error& e) {
        appLog(LogLevel::Warn, "Settings", "window style not loaded: " + std::string(e.what()));
        return;
    }
    // The screen holds its own reference to the provider, which therefore outlives this function.
    Gtk::StyleContext::add_provider_for_screen(screen, provider,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    installed = true;
}

void addClass(Gtk::Widget& widget, const char* name) {
    widget.get_style_context()->add_class(name);
}

}  // namespace vorlind::settings_style
