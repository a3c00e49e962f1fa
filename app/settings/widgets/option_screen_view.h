#pragma once

// A pushed option screen on screen: the sub-screen frame (back chevron and title over the
// content) holding the option list (help text, then one option row per option, the marked
// one with a filled check mark). The rows act on the view's current screen when pressed;
// a retired widget (sliding away) does nothing.
//
// Threads: the GTK thread.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <string>
#include <vector>

#include "app/settings/option_screen.h"
#include "app/settings/widgets/settings_row_widgets.h"

namespace vorlind {

// One option: the selection mark and its label, or its name over a detail line.
class SettingsOptionRow final : public Gtk::Button {
public:
    explicit SettingsOptionRow(const OptionEntry& entry);
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    const std::string& name() const { return name_; }

private:
    bool selected_ = false;
    std::string name_;
    Gtk::Box box_, texts_;
    Gtk::Image mark_;
    Gtk::Label label_, detail_;
};

// The sub-screen frame with the option list of one screen.
class SettingsSubScreen final : public Gtk::Box {
public:
    SettingsSubScreen(const OptionScreen& screen, RowContext context);
    ~SettingsSubScreen() override;

    // Shows the screen's marks as they are now (the entries are the screen's).
    void render(const OptionScreen& screen);
    const std::string& title() const { return titleText_; }
    Gtk::Button& backButton() { return back_; }
    const std::vector<std::unique_ptr<SettingsOptionRow>>& options() const { return options_; }
    // The screen is leaving (it slides out of sight): its rows and back button do nothing
    // from now on, since the view's current screen may already be another one.
    void retire() { retired_ = true; }

private:
    RowContext context_;
    bool retired_ = false;
    std::string titleText_;
    Gtk::Box header_;
    Gtk::Button back_;
    Gtk::Label title_;
    Gtk::ScrolledWindow scroll_;
    Gtk::Box list_;
    Gtk::Label help_;
    std::vector<std::unique_ptr<Gtk::Widget>> separators_;
    std::vector<std::unique_ptr<SettingsOptionRow>> options_;
    std::vector<size_t> optionIndex_;  // the entry index of each option row
};

}  // namespace vorlind
