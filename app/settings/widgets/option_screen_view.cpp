/*
 * Draws one option screen as a header with a back button over a scrolling list, built once from
 * the screen's entries. Presses are not handled in the widgets: they go to the view's current
 * screen as back() or select(), and the changed marks return through render(). Separators take up
 * entry positions but are no options, so optionIndex_ ties each option row to its entry. Once the
 * widget is retired, its signals are ignored.
 */
#include "app/settings/widgets/option_screen_view.h"

#include <gtkmm/separator.h>

#include <utility>

#include "app/settings/settings_view.h"
#include "app/settings/widgets/settings_style.h"

namespace vorlind {
namespace {

namespace style = settings_style;

// "—— caption ——": lines of 1 point that give way before the caption does.
std::unique_ptr<Gtk::Widget> captionedSeparator(const std::string& caption) {
    // The inner widgets are managed, so the box deletes them; the caller owns only the box. Both
    // lines expand and share the spare width equally, which keeps the caption in the middle.
    auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* left = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    auto* right = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    auto* label = Gtk::make_managed<Gtk::Label>(caption);
    for (Gtk::Separator* line : {left, right}) {
        style::addClass(*line, style::kLine);
        line->set_valign(Gtk::ALIGN_CENTER);
    }
    style::addClass(*label, style::kCaption2);
    style::addClass(*label, style::kTertiary);
    box->pack_start(*left, Gtk::PACK_EXPAND_WIDGET);
    box->pack_start(*label, Gtk::PACK_SHRINK);
    box->pack_start(*right, Gtk::PACK_EXPAND_WIDGET);
    box->set_margin_top(4);
    box->set_margin_bottom(4);
    return box;
}

}  // namespace

SettingsOptionRow::SettingsOptionRow(const OptionEntry& entry) : name_(entry.name) {
    style::addClass(*this, style::kRow);
    set_relief(Gtk::RELIEF_NONE);
    set_hexpand(true);
    box_.set_spacing(8);
    box_.set_hexpand(true);
    // The fixed width makes the labels of all rows start at the same place, whichever mark is
    // shown.
    mark_.set_size_request(20, -1);
    box_.pack_start(mark_, Gtk::PACK_SHRINK);
    label_.set_text(entry.name);
    label_.set_xalign(0);
    // texts_ and detail_ join the row only when there is a detail line; otherwise the label goes
    // straight into box_ and those two stay without a parent.
    if (entry.detail) {
        texts_.set_orientation(Gtk::ORIENTATION_VERTICAL);
        texts_.set_spacing(2);
        detail_.set_text(*entry.detail);
        detail_.set_xalign(0);
        detail_.set_line_wrap(true);
        style::addClass(detail_, style::kCaption);
        style::addClass(detail_, style::kSecondary);
        texts_.pack_start(label_, Gtk::PACK_SHRINK);
        texts_.pack_start(detail_, Gtk::PACK_SHRINK);
        box_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
    } else {
        box_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
    }
    add(box_);
    // Called even for an unselected entry: selected_ already starts as false, but the mark has no
    // icon or colour class until this runs.
    setSelected(entry.selected);
}

// Accent and secondary exclude each other on the mark, so each branch adds one class and removes
// the other; adding alone would leave both after the first change.
void SettingsOptionRow::setSelected(bool selected) {
    selected_ = selected;
    setSettingsIcon(mark_, selected ? "checkmark.circle.fill" : "circle");
    auto context = mark_.get_style_context();
    if (selected) {
        context->add_class(style::kAccent);
        context->remove_class(style::kSecondary);
    } else {
        context->add_class(style::kSecondary);
        context->remove_class(style::kAccent);
    }
}

SettingsSubScreen::SettingsSubScreen(const OptionScreen& screen, RowContext context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      context_(std::move(context)),
      titleText_(screen.title()) {
    back_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_MENU);
    back_.set_relief(Gtk::RELIEF_NONE);
    back_.set_tooltip_text("Back");
    style::addClass(back_, style::kBack);
    style::addClass(back_, style::kSecondary);
    title_.set_text(screen.title());
    title_.set_xalign(0);
    style::addClass(title_, style::kHeadline);
    header_.set_spacing(6);
    header_.pack_start(back_, Gtk::PACK_SHRINK);
    header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
    header_.set_margin_start(16);
    header_.set_margin_end(16);
    header_.set_margin_top(12);
    header_.set_margin_bottom(4);
    pack_start(header_, Gtk::PACK_SHRINK);
    back_.signal_clicked().connect([this] {
        if (retired_) return;
        // The screen is looked up at press time instead of being captured, since the constructor's
        // reference need not outlive the call. With no current screen the press does nothing.
        if (OptionScreen* current = context_.view->currentScreen()) current->back();
    });

    const bool centered = screen.alignment() == OptionColumnAlignment::centered;
    list_.set_orientation(Gtk::ORIENTATION_VERTICAL);
    list_.set_spacing(4);
    list_.set_margin_start(16);
    list_.set_margin_end(16);
    list_.set_margin_top(16);
    list_.set_margin_bottom(16 + 64);  // the last row scrolls clear of the bottom edge
    if (screen.helpText()) {
        help_.set_text(*screen.helpText());
        help_.set_line_wrap(true);
        help_.set_max_width_chars(1);  // wraps to the column's width, not the text's
        help_.set_xalign(centered ? 0.5f : 0.0f);
        help_.set_justify(centered ? Gtk::JUSTIFY_CENTER : Gtk::JUSTIFY_LEFT);
        help_.set_margin_start(12);
        help_.set_margin_end(12);
        help_.set_margin_bottom(4);
        style::addClass(help_, style::kCaption);
        style::addClass(help_, style::kSecondary);
        list_.pack_start(help_, Gtk::PACK_SHRINK);
    }
    // One copy of the entries serves the whole loop, so the index caught by each row's handler is
    // the position in this list.
    const auto entries = screen.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind == OptionEntry::Kind::separator) {
            separators_.push_back(captionedSeparator(entries[i].name));
            list_.pack_start(*separators_.back(), Gtk::PACK_SHRINK);
            continue;
        }
        auto row = std::make_unique<SettingsOptionRow>(entries[i]);
        // The handler passes the entry index, not the row number. With entries A, separator, B the
        // option rows are 0 and 1, optionIndex_ holds 0 and 2, and pressing B calls select(2).
        row->signal_clicked().connect([this, i] {
            if (retired_) return;
            if (OptionScreen* current = context_.view->currentScreen()) current->select(i);
        });
        list_.pack_start(*row, Gtk::PACK_SHRINK);
        options_.push_back(std::move(row));
        optionIndex_.push_back(i);
    }
    // No horizontal scrolling, so the list is held to the width of the view and the help text has
    // to wrap.
    scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll_.set_overlay_scrolling(false);
    scroll_.set_vexpand(true);
    scroll_.add(list_);
    pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
    show_all();
}

SettingsSubScreen::~SettingsSubScreen() = default;

// Only the marks are brought up to date; rows are neither added, removed nor renamed, so the
// screen must keep its entries in the order the constructor saw. A row whose index is past the end
// of the entries is shown unselected.
void SettingsSubScreen::render(const OptionScreen& screen) {
    const auto entries = screen.entries();
    for (size_t r = 0; r < options_.size(); ++r) {
        const size_t i = optionIndex_[r];
        const bool selected = i < entries.size() && entries[i].selected;
        // Rows whose mark is already right are left alone, so moving the choice from one option to
        // another touches two rows.
        if (options_[r]->selected() != selected) options_[r]->setSelected(selected);
    }
}

}  // namespace vorlind
