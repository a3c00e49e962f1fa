#pragma once

// The root list on screen: the title "Settings" over a scrolling column of the sections.
// render() shows a new build of the list, keeping every row widget whose id is still there.
//
// Threads: the GTK thread.

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/settings/settings_rows.h"
#include "app/settings/widgets/settings_row_widgets.h"

namespace vorlind {

class RootListView final : public Gtk::Box {
public:
    explicit RootListView(RowContext context);
    ~RootListView() override;

    void render(const std::vector<SettingsSection>& sections);

    // The widget of the row `id`; null when the list has none (for tests and focus).
    RowWidget* row(const std::string& id) const;

private:
    struct Section {
        std::unique_ptr<Gtk::Box> box;
        std::unique_ptr<Gtk::Label> header;
        std::unique_ptr<Gtk::Box> rows;
        std::vector<std::string> ids;
    };

    void rebuild(const std::vector<SettingsSection>& sections);

    RowContext context_;
    Gtk::Label title_;
    Gtk::ScrolledWindow scroll_;
    Gtk::Box column_;
    std::vector<Section> sections_;
    std::map<std::string, std::unique_ptr<RowWidget>> rows_;
};

}  // namespace vorlind
