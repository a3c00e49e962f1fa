#pragma once

// The settings window's look, as CSS classes under the window's "vorlind-settings" class:
// rows are faint strips of the theme's text colour (6 %, 10 % while pressed) with rounded
// corners, so that they read on light and dark themes alike.
//
// Threads: the GTK thread.

namespace Gtk {
class Widget;
}

namespace vorlind::settings_style {

// Gives the widget one of the classes below.
void addClass(Gtk::Widget& widget, const char* name);

inline constexpr const char* kWindow = "vorlind-settings";
inline constexpr const char* kRow = "settings-row";            // a row's strip
inline constexpr const char* kCard = "settings-card";          // the About card
inline constexpr const char* kTitle = "settings-title";        // "Settings"
inline constexpr const char* kHeadline = "settings-headline";  // a sub-screen's title
inline constexpr const char* kCaption = "settings-caption";
inline constexpr const char* kCaption2 = "settings-caption2";
inline constexpr const char* kSecondary = "settings-secondary";
inline constexpr const char* kTertiary = "settings-tertiary";
inline constexpr const char* kDigits = "settings-digits";  // digits of equal width
inline constexpr const char* kAccent = "settings-accent";
inline constexpr const char* kDestructive = "settings-destructive";
inline constexpr const char* kBack = "settings-back";    // the sub-screen's back chevron
inline constexpr const char* kPlain = "settings-plain";  // a text field without a frame
inline constexpr const char* kLine = "settings-line";    // the captioned separator's lines

// Adds the style to the default screen (once per process).
void install();

}  // namespace vorlind::settings_style
