/*
 * Shows the settings list as a title over a scrolling column of sections, and keeps it in step
 * with each new build. render() compares the build with the sections on screen and calls rebuild()
 * only when titles, row ids or their order differ; then it updates the row widgets in either case.
 * The widgets are owned by rows_ and found by id, while the sections only hold the boxes they are
 * packed in.
 */
#include "app/settings/widgets/root_list_view.h"

#include <glibmm/ustring.h>

#include <set>
#include <utility>

#include "app/settings/widgets/settings_style.h"

namespace vorlind {

namespace style = settings_style;

RootListView::RootListView(RowContext context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), context_(std::move(context)) {
    title_.set_text("Settings");
    title_.set_xalign(0);
    title_.get_style_context()->add_class(style::kTitle);
    title_.set_margin_start(20);
    title_.set_margin_end(20);
    title_.set_margin_top(20);
    title_.set_margin_bottom(12);
    pack_start(title_, Gtk::PACK_SHRINK);

    scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll_.set_overlay_scrolling(false);  // the scroll bar stays in sight
    scroll_.set_vexpand(true);
    column_.set_orientation(Gtk::ORIENTATION_VERTICAL);
    column_.set_spacing(20);
    column_.set_margin_start(16);
    column_.set_margin_end(16);
    column_.set_margin_top(4);
    column_.set_margin_bottom(16);
    scroll_.add(column_);
    pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
}

RootListView::~RootListView() = default;

// Uses find() because operator[] would add an empty slot for an unknown id. The pointer lasts
// until a rebuild drops or replaces that row.
RowWidget* RootListView::row(const std::string& id) const {
    const auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second.get();
}

void RootListView::render(const std::vector<SettingsSection>& sections) {
    // The loops stop at the first difference, and sizes are compared before elements, so no index
    // runs past the shown list. Titles are compared in upper case because the header label holds
    // them that way.
    bool same = sections.size() == sections_.size();
    for (size_t i = 0; same && i < sections.size(); ++i) {
        const auto& ids = sections_[i].ids;
        same = sections[i].rows.size() == ids.size() && sections_[i].header &&
               sections_[i].header->get_text() == Glib::ustring(sections[i].title).uppercase();
        for (size_t r = 0; same && r < ids.size(); ++r) same = sections[i].rows[r].id == ids[r];
    }
    if (!same) rebuild(sections);
    for (const auto& section : sections)
        for (const auto& r : section.rows)
            if (RowWidget* w = row(r.id)) w->update(r);
}

// Rows keep their widgets by id; a row that left the list loses its widget. Rendering runs
// outside the rows' own signals (the window renders on an idle turn), so none of them is
// destroyed while it emits.
void RootListView::rebuild(const std::vector<SettingsSection>& sections) {
    // Surplus sections go from the end: with five shown and three wanted, the last two are removed
    // and the first three are reused.
    while (sections_.size() > sections.size()) {
        column_.remove(*sections_.back().box);
        sections_.pop_back();
    }
    std::set<std::string> kept;
    for (size_t i = 0; i < sections.size(); ++i) {
        const SettingsSection& want = sections[i];
        // After the trimming above, i can be at most the current size, so a missing section is
        // always the next one to append.
        if (i == sections_.size()) {
            Section s;
            s.box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
            s.header = std::make_unique<Gtk::Label>();
            s.header->set_xalign(0);
            s.header->set_margin_start(4);
            s.header->get_style_context()->add_class(style::kCaption);
            s.header->get_style_context()->add_class(style::kSecondary);
            s.rows = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, want.rowSpacing);
            s.box->pack_start(*s.header, Gtk::PACK_SHRINK);
            s.box->pack_start(*s.rows, Gtk::PACK_SHRINK);
            column_.pack_start(*s.box, Gtk::PACK_SHRINK);
            s.box->show_all();
            sections_.push_back(std::move(s));
        }
        // Taken after the push_back, which may move the sections in memory.
        Section& s = sections_[i];
        s.header->set_text(Glib::ustring(want.title).uppercase());
        s.rows->set_spacing(want.rowSpacing);
        // A widget can have only one parent, so the old rows leave the box before they are packed
        // in the new order. They survive this because rows_ owns them.
        for (Gtk::Widget* child : s.rows->get_children()) s.rows->remove(*child);
        s.ids.clear();
        for (const SettingsRow& r : want.rows) {
            // A new id gets an empty slot here. Ids share one map across sections, so each must be
            // unique in the whole list.
            auto& slot = rows_[r.id];
            if (!slot || slot->kind() != r.kind) {
                slot = makeRowWidget(r, context_);
                slot->widget().show_all();
                slot->update(r);  // visibility that depends on the values, after show_all
            }
            s.rows->pack_start(slot->widget(), Gtk::PACK_SHRINK);
            s.ids.push_back(r.id);
            kept.insert(r.id);
        }
    }
    // Runs after the last section, when kept is complete; sweeping earlier would delete rows that
    // a later section still wants.
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (kept.count(it->first) == 0)
            it = rows_.erase(it);
        else
            ++it;
    }
}

}  // namespace vorlind
