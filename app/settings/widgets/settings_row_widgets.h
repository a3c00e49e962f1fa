#pragma once

// The root list's rows as GTK widgets. Each is made from one SettingsRow and kept across
// renders while its id stays in the list: update() shows the row's new values without
// remaking the widget, so a field keeps its focus and a slider its drag. The controls call
// the SettingsView; while update() sets their values they are quiet (the window's
// `rendering` flag).
//
// Threads: the GTK thread.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scale.h>
#include <gtkmm/separator.h>

#include <memory>
#include <string>

#include "app/settings/settings_rows.h"

namespace vorlind {

class SettingsView;

// What the rows share: the view they act on and whether a render is setting their values.
struct RowContext {
    std::shared_ptr<SettingsView> view;
    const bool* rendering = nullptr;

    bool quiet() const { return rendering && *rendering; }
};

class RowWidget {
public:
    virtual ~RowWidget() = default;
    virtual Gtk::Widget& widget() = 0;
    virtual void update(const SettingsRow& row) = 0;
    SettingsRow::Kind kind() const { return kind_; }

protected:
    explicit RowWidget(SettingsRow::Kind kind) : kind_(kind) {}

private:
    SettingsRow::Kind kind_;
};

// The row builders: the widget of one row of the root list.
std::unique_ptr<RowWidget> makeRowWidget(const SettingsRow& row, const RowContext& context);

// An icon of the settings' symbol set in the 20-point icon column.
void setSettingsIcon(Gtk::Image& image, const std::string& symbol);

}  // namespace vorlind
