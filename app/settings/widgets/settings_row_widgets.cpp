/*
 * Builds the GTK widget for each kind of settings row and connects it to the settings view.
 * makeRowWidget() picks the class by the row's kind; the constructor lays out the parts and
 * connects the signals, and update() shows the values of a newer row. Input travels the other way:
 * handlers call context_.view, which must outlive the rows, and do not change the displayed
 * setting themselves. The emitting widgets are members of their row, so handlers that capture this
 * end with it; only the sign-out leaves work behind for a later turn of the loop.
 */
#include "app/settings/widgets/settings_row_widgets.h"

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/switch.h>

#include <utility>

#include "app/settings/settings_view.h"
#include "app/settings/widgets/settings_style.h"
#include "app/settings/widgets/symbol_icons.h"

namespace vorlind {
namespace {

namespace style = settings_style;
using Kind = SettingsRow::Kind;

// Adds or removes the class as told, so a caller can pass a condition and its opposite for two
// classes that must not both be set.
void setClass(Gtk::Widget& w, const char* name, bool on) {
    if (on)
        w.get_style_context()->add_class(name);
    else
        w.get_style_context()->remove_class(name);
}

void setText(Gtk::Label& label, const std::string& text) {
    // update() runs on every render, mostly with the same text; skipping the equal case spares GTK
    // a new layout of the label.
    if (label.get_text() != text) label.set_text(text);
}

// The row strip of a button: the label laid out leading, the whole strip the hit area.
void rowButton(Gtk::Button& button, Gtk::Box& content) {
    style::addClass(button, style::kRow);
    button.set_relief(Gtk::RELIEF_NONE);
    button.set_hexpand(true);
    content.set_spacing(8);
    content.set_hexpand(true);
    content.set_halign(Gtk::ALIGN_FILL);
    button.add(content);
}

// The strip behind a row that is not a button.
void rowBackground(Gtk::Box& box) {
    style::addClass(box, style::kRow);
    box.set_spacing(8);
    box.set_hexpand(true);
}

void titleLabel(Gtk::Label& label, const std::string& text) {
    label.set_text(text);
    label.set_xalign(0);
}

// A caption in the secondary style at the trailing edge, taking the room left.
void detailLabel(Gtk::Label& label) {
    label.set_xalign(1);
    label.set_hexpand(true);
    // An ellipsized label can shrink below the width of its text. Without this a long detail would
    // widen the row, and the list around it does not scroll sideways.
    label.set_ellipsize(Pango::ELLIPSIZE_END);
    label.set_single_line_mode(true);
    style::addClass(label, style::kCaption);
    style::addClass(label, style::kSecondary);
}

// A row that opens another screen. Icon and title are set once; the detail text and the
// destination follow every update, so a click uses the latest destination.
class NavigationRow final : public RowWidget {
public:
    NavigationRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::navigation), context_(std::move(context)) {
        rowButton(button_, box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        detailLabel(detail_);
        setSettingsIcon(chevron_, "chevron.right");
        // setSettingsIcon() has just reserved the width of a leading icon. The chevron is smaller,
        // so its size and the width request are reset here, which must come after that call.
        chevron_.set_pixel_size(10);
        chevron_.set_size_request(-1, -1);
        style::addClass(chevron_, style::kTertiary);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_SHRINK);
        box_.pack_start(detail_, Gtk::PACK_EXPAND_WIDGET);
        box_.pack_start(chevron_, Gtk::PACK_SHRINK);
        button_.signal_clicked().connect([this] {
            // A row without a destination stays clickable but does nothing.
            if (destination_) context_.view->push(*destination_);
        });
        update(row);
    }
    Gtk::Widget& widget() override { return button_; }
    void update(const SettingsRow& row) override {
        destination_ = row.destination;
        setText(detail_, row.detail);
    }

private:
    RowContext context_;
    std::optional<SettingsDestination> destination_;
    Gtk::Button button_;
    Gtk::Box box_;
    Gtk::Image icon_, chevron_;
    Gtk::Label title_, detail_;
};

// An on/off row: a switch at the trailing edge. The whole strip flips it, and so does the
// switch itself; what the switch shows is always the stored setting.
class ToggleRow final : public RowWidget {
public:
    // row.toggle must be set, since it is dereferenced without a test. which_ then stays the same
    // for the life of the widget; update() does not read it again.
    ToggleRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::toggle), context_(std::move(context)), which_(*row.toggle) {
        rowButton(button_, box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        title_.set_hexpand(true);
        switch_.set_valign(Gtk::ALIGN_CENTER);
        switch_.set_tooltip_text(row.detail);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
        box_.pack_start(switch_, Gtk::PACK_SHRINK);
        button_.signal_clicked().connect([this] { context_.view->flip(which_); });
        // Fires for the user's change and for the one made in update(). With on_ false, a user's
        // switch to on gives true != false and calls flip(); in update(), showing_ is set and on_
        // already equals the new state, so nothing is flipped back.
        switch_.property_active().signal_changed().connect([this] {
            if (!showing_ && switch_.get_active() != on_) context_.view->flip(which_);
        });
        update(row);
    }
    Gtk::Widget& widget() override { return button_; }
    void update(const SettingsRow& row) override {
        on_ = row.on;
        switch_.set_tooltip_text(row.detail);
        // After a user's change the switch often shows the new state already. If the stored value
        // did not follow, the two differ and the switch is put back below.
        if (switch_.get_active() == on_) return;
        // The flag must surround set_active(), because the signal is emitted before that call
        // returns.
        showing_ = true;
        switch_.set_active(on_);
        showing_ = false;
    }

private:
    RowContext context_;
    SettingsToggle which_;
    bool on_ = false;
    bool showing_ = false;  // the switch is being set to the stored value, not by the user
    Gtk::Button button_;
    Gtk::Box box_;
    Gtk::Image icon_;
    Gtk::Label title_;
    Gtk::Switch switch_;
};

// Every move of the slider is stored; the engine hears of it once the pointer lets go. A
// change without a press (keys) is a whole interaction of its own. The mouse wheel over a
// slider scrolls the list it is in, as anywhere else in it: a list scrolled past a slider
// never moves it.
class SliderRow final : public RowWidget {
public:
    // row.slider must be set, since it is dereferenced without a test. The range and step are
    // taken once, here; update() changes only the value. The adjustment's page size is 0 so that
    // the slider can reach row.upper: GTK limits the value to the upper bound less the page size.
    SliderRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::slider),
          context_(std::move(context)),
          which_(*row.slider),
          scale_(Gtk::Adjustment::create(row.value, row.lower, row.upper, row.step, row.step, 0)) {
        rowBackground(box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        // Fixed widths for the title and the value keep the sliders of several rows aligned, and
        // keep a slider's length from changing as its value text grows or shrinks.
        title_.set_size_request(110, -1);
        scale_.set_draw_value(false);
        scale_.set_hexpand(true);
        value_.set_size_request(60, -1);
        value_.set_xalign(1);
        style::addClass(value_, style::kCaption);
        style::addClass(value_, style::kSecondary);
        style::addClass(value_, style::kDigits);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_SHRINK);
        box_.pack_start(scale_, Gtk::PACK_EXPAND_WIDGET);
        box_.pack_start(value_, Gtk::PACK_SHRINK);
        // Ahead of the range's own handlers, which may end the emission.
        scale_.signal_button_press_event().connect(
            [this](GdkEventButton*) {
                // Only notes that a press is under way; returning false lets the slider's own
                // handling go on, without which it could not be dragged.
                dragging_ = true;
                return false;
            },
            false);
        scale_.signal_button_release_event().connect(
            [this](GdkEventButton*) {
                endDrag();
                return false;
            },
            false);
        // A grab can be taken away in the middle of a drag, and then no release may arrive. Ending
        // the drag here keeps dragging_ from staying set, which would hold back endSlide() for
        // later key changes.
        scale_.signal_grab_broken_event().connect(
            [this](GdkEventGrabBroken*) {
                endDrag();
                return false;
            },
            false);
        scale_.signal_scroll_event().connect(
            [this](GdkEventScroll* event) {
                // The event is handed to the scrolled window around the slider. Returning true
                // keeps it from the slider's own handler, also when there is no such window.
                if (GtkWidget* list = gtk_widget_get_ancestor(GTK_WIDGET(scale_.gobj()),
                                                              GTK_TYPE_SCROLLED_WINDOW))
                    gtk_widget_event(list, reinterpret_cast<GdkEvent*>(event));
                return true;
            },
            false);
        scale_.signal_value_changed().connect([this] {
            // set_value() in update() emits this signal too. quiet() must be true during such an
            // update, or the value just shown would be sent back to the view as if the user had
            // chosen it.
            if (context_.quiet()) return;
            // A drag across three values calls slide() three times and endSlide() once, on
            // release; a single arrow key press calls each of them once.
            context_.view->slide(which_, scale_.get_value());
            if (!dragging_) context_.view->endSlide(which_);
        });
        update(row);
    }
    Gtk::Widget& widget() override { return box_; }
    void update(const SettingsRow& row) override {
        // An unchanged value is not set again, so a render during a drag does not disturb a slider
        // that already stands at the stored value.
        if (scale_.get_value() != row.value) scale_.set_value(row.value);
        setText(value_, row.detail);
    }

private:
    void endDrag() {
        // Release and broken grab both end up here, and either can come without a press having
        // been noted; the test limits endSlide() to one call per drag.
        if (!dragging_) return;
        dragging_ = false;
        context_.view->endSlide(which_);
    }

    RowContext context_;
    SettingsSlider which_;
    bool dragging_ = false;
    Gtk::Box box_;
    Gtk::Image icon_;
    Gtk::Label title_, value_;
    Gtk::Scale scale_;
};

// The editable name. Each edit goes to the view as it is typed, and Enter asks the view to commit;
// the text comes back through update().
class PlayerNameRow final : public RowWidget {
public:
    PlayerNameRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::playerName), context_(std::move(context)) {
        rowBackground(box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        field_.set_has_frame(false);
        field_.set_placeholder_text(row.placeholder);
        field_.set_alignment(1.0f);
        field_.set_width_chars(20);
        field_.set_max_width_chars(26);  // about 240 points
        field_.set_hexpand(true);
        field_.set_halign(Gtk::ALIGN_END);
        style::addClass(field_, style::kPlain);
        style::addClass(field_, style::kSecondary);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_SHRINK);
        box_.pack_start(field_, Gtk::PACK_EXPAND_WIDGET);
        field_.signal_changed().connect([this] {
            // Setting the text from code emits this signal as well, including the first update()
            // in this constructor when the name is not empty. Building and updating the row
            // therefore both need quiet() to be true.
            if (!context_.quiet()) context_.view->editPlayerName(field_.get_text());
        });
        field_.signal_activate().connect([this] { context_.view->commitPlayerName(); });
        update(row);
    }
    Gtk::Widget& widget() override { return box_; }
    void update(const SettingsRow& row) override {
        // The text the user is typing is already the stored one; setting it again would move
        // the cursor.
        if (field_.get_text() != row.text) field_.set_text(row.text);
    }

private:
    RowContext context_;
    Gtk::Box box_;
    Gtk::Image icon_;
    Gtk::Label title_;
    Gtk::Entry field_;
};

// One output device to choose from. A click only asks the view to select it; the mark changes when
// update() brings a row with the new state.
class DeviceRow final : public RowWidget {
public:
    DeviceRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::outputDevice), context_(std::move(context)), uid_(row.uid) {
        rowButton(button_, box_);
        name_.set_xalign(0);
        // Device names can be of any length, so the label may cut them short instead of forcing
        // the row wider.
        name_.set_ellipsize(Pango::ELLIPSIZE_END);
        box_.pack_start(mark_, Gtk::PACK_SHRINK);
        box_.pack_start(name_, Gtk::PACK_EXPAND_WIDGET);
        // uid_ is read when the click comes, so it is the one from the latest update, not the one
        // the row was built with.
        button_.signal_clicked().connect([this] { context_.view->selectOutputDevice(uid_); });
        update(row);
    }
    Gtk::Widget& widget() override { return button_; }
    void update(const SettingsRow& row) override {
        uid_ = row.uid;
        setSettingsIcon(mark_, row.icon);
        // The two calls take opposite conditions, so the mark carries exactly one of the two
        // colours after each update.
        setClass(mark_, style::kAccent, row.on);
        setClass(mark_, style::kSecondary, !row.on);
        setText(name_, row.title);
    }

private:
    RowContext context_;
    std::string uid_;
    Gtk::Button button_;
    Gtk::Box box_;
    Gtk::Image mark_;
    Gtk::Label name_;
};

class DividerRow final : public RowWidget {
public:
    DividerRow() : RowWidget(Kind::divider) {
        line_.set_margin_top(4);
        line_.set_margin_bottom(4);
    }
    Gtk::Widget& widget() override { return line_; }
    // A divider has no values to show, but the list updates every row alike, so the call must be
    // accepted.
    void update(const SettingsRow&) override {}

private:
    Gtk::Separator line_{Gtk::ORIENTATION_HORIZONTAL};
};

// Shows the cache size with two buttons to change it. The row does no arithmetic: it sends a
// direction, -1 or +1, and the view decides the next size, whose text returns in row.detail.
class CacheSizeRow final : public RowWidget {
public:
    CacheSizeRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::cacheSize), context_(std::move(context)) {
        rowBackground(box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        value_.set_xalign(1);
        value_.set_hexpand(true);
        style::addClass(value_, style::kCaption);
        style::addClass(value_, style::kSecondary);
        style::addClass(value_, style::kDigits);
        down_.set_image_from_icon_name("value-decrease-symbolic", Gtk::ICON_SIZE_MENU);
        up_.set_image_from_icon_name("value-increase-symbolic", Gtk::ICON_SIZE_MENU);
        down_.set_tooltip_text("Smaller");
        up_.set_tooltip_text("Larger");
        // GTK's own style class for joining neighbouring buttons into one control.
        style::addClass(stepper_, "linked");
        stepper_.pack_start(down_, Gtk::PACK_SHRINK);
        stepper_.pack_start(up_, Gtk::PACK_SHRINK);
        stepper_.set_valign(Gtk::ALIGN_CENTER);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_SHRINK);
        box_.pack_start(value_, Gtk::PACK_EXPAND_WIDGET);
        box_.pack_start(stepper_, Gtk::PACK_SHRINK);
        down_.signal_clicked().connect([this] { context_.view->stepCacheSize(-1); });
        up_.signal_clicked().connect([this] { context_.view->stepCacheSize(+1); });
        update(row);
    }
    Gtk::Widget& widget() override { return box_; }
    void update(const SettingsRow& row) override {
        setText(value_, row.detail);
        // The limits come with the row. At either end the button in that direction is greyed out
        // and cannot be clicked, so no further step is sent.
        down_.set_sensitive(row.canStepDown);
        up_.set_sensitive(row.canStepUp);
    }

private:
    RowContext context_;
    Gtk::Box box_, stepper_;
    Gtk::Image icon_;
    Gtk::Label title_, value_;
    Gtk::Button down_, up_;
};

// A button row whose trailing part is either a message or a progress bar with its percentage. Both
// are packed, and update() shows one and hides the other, so the hidden one takes no room.
class SendLogsRow final : public RowWidget {
public:
    SendLogsRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::sendDebugLogs), context_(std::move(context)) {
        rowButton(button_, box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        detailLabel(message_);
        bar_.set_size_request(80, -1);
        bar_.set_valign(Gtk::ALIGN_CENTER);
        percent_.set_xalign(1);
        style::addClass(percent_, style::kCaption);
        style::addClass(percent_, style::kSecondary);
        style::addClass(percent_, style::kDigits);
        progress_.set_spacing(6);
        progress_.set_hexpand(true);
        progress_.set_halign(Gtk::ALIGN_END);
        progress_.pack_start(bar_, Gtk::PACK_SHRINK);
        progress_.pack_start(percent_, Gtk::PACK_SHRINK);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_SHRINK);
        box_.pack_start(progress_, Gtk::PACK_EXPAND_WIDGET);
        box_.pack_start(message_, Gtk::PACK_EXPAND_WIDGET);
        button_.signal_clicked().connect([this] { context_.view->sendDebugLogs(); });
        // Must come before update(): that call marks the hidden part as exempt from show_all(),
        // and its children would then not be made visible with the rest, leaving the part empty
        // when it is shown later.
        box_.show_all();
        update(row);
    }
    Gtk::Widget& widget() override { return button_; }
    void update(const SettingsRow& row) override {
        button_.set_sensitive(row.enabled);
        // The presence of a progress value decides, not its size: 0.0 shows an empty bar, while no
        // value shows the message.
        const bool sending = row.progress.has_value();
        progress_.set_visible(sending);
        // The list calls show_all() on a new row after building it. The exemption keeps that from
        // revealing the part hidden here, and it is lifted again for the part in view.
        progress_.set_no_show_all(!sending);
        message_.set_visible(!sending);
        message_.set_no_show_all(sending);
        if (sending) {
            // Keeps the fraction within what the bar accepts: 1.2 is drawn as full and -0.1 as
            // empty.
            bar_.set_fraction(std::clamp(*row.progress, 0.0, 1.0));
            // row.detail has two uses: the text beside the bar during sending, and the message
            // otherwise.
            setText(percent_, row.detail);
        } else {
            setText(message_, row.detail);
        }
    }

private:
    RowContext context_;
    Gtk::Button button_;
    Gtk::Box box_, progress_;
    Gtk::Image icon_;
    Gtk::Label title_, message_, percent_;
    Gtk::ProgressBar bar_;
};

// A button row that asks the view to clear the caches; whatever the view has to say about it
// arrives as row.detail and is the only part that changes.
class ClearCachesRow final : public RowWidget {
public:
    ClearCachesRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::clearCaches), context_(std::move(context)) {
        rowButton(button_, box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        detailLabel(message_);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_SHRINK);
        box_.pack_start(message_, Gtk::PACK_EXPAND_WIDGET);
        button_.signal_clicked().connect([this] { context_.view->clearCaches(); });
        update(row);
    }
    Gtk::Widget& widget() override { return button_; }
    void update(const SettingsRow& row) override { setText(message_, row.detail); }

private:
    RowContext context_;
    Gtk::Button button_;
    Gtk::Box box_;
    Gtk::Image icon_;
    Gtk::Label title_, message_;
};

// The sign-out runs on the next turn of the loop: the shell closes (and may destroy) this
// window before it signs out, which must not happen inside the button's own signal.
class SignOutRow final : public RowWidget {
public:
    SignOutRow(const SettingsRow& row, RowContext context)
        : RowWidget(Kind::signOut), context_(std::move(context)) {
        rowButton(button_, box_);
        setSettingsIcon(icon_, row.icon);
        titleLabel(title_, row.title);
        style::addClass(icon_, style::kDestructive);
        style::addClass(title_, style::kDestructive);
        box_.pack_start(icon_, Gtk::PACK_SHRINK);
        box_.pack_start(title_, Gtk::PACK_SHRINK);
        button_.signal_clicked().connect([this] {
            // The lambda copies the view pointer and not this, because the row may be gone by the
            // time the idle turn comes. The view itself must still exist then, as nothing cancels
            // the call.
            Glib::signal_idle().connect_once([view = context_.view] { view->signOut(); });
        });
    }
    Gtk::Widget& widget() override { return button_; }
    void update(const SettingsRow&) override {}

private:
    RowContext context_;
    Gtk::Button button_;
    Gtk::Box box_;
    Gtk::Image icon_;
    Gtk::Label title_;
};

// A card of fixed captions with the version and build beside them. It offers no action, so unlike
// the other rows that show values it takes no context.
class AboutCard final : public RowWidget {
public:
    explicit AboutCard(const SettingsRow& row) : RowWidget(Kind::about) {
        card_.set_orientation(Gtk::ORIENTATION_VERTICAL);
        card_.set_spacing(4);
        style::addClass(card_, style::kCard);
        line(versionLine_, versionTitle_, version_, "Version");
        line(buildLine_, buildTitle_, build_, "Build");
        update(row);
    }
    Gtk::Widget& widget() override { return card_; }
    void update(const SettingsRow& row) override {
        setText(version_, row.version);
        setText(build_, row.build);
    }

private:
    // Lays out one caption and value pair and appends it to the card, so the order of the calls is
    // the order of the lines. The value label is filled later by update().
    void line(Gtk::Box& box, Gtk::Label& title, Gtk::Label& value, const char* text) {
        titleLabel(title, text);
        value.set_xalign(1);
        value.set_hexpand(true);
        style::addClass(value, style::kSecondary);
        box.pack_start(title, Gtk::PACK_SHRINK);
        box.pack_start(value, Gtk::PACK_EXPAND_WIDGET);
        card_.pack_start(box, Gtk::PACK_SHRINK);
    }

    Gtk::Box card_, versionLine_, buildLine_;
    Gtk::Label versionTitle_, version_, buildTitle_, build_;
};

}  // namespace

void setSettingsIcon(Gtk::Image& image, const std::string& symbol) {
    image.set_from_icon_name(settingsIconName(symbol), Gtk::ICON_SIZE_MENU);
    // Every icon asks for the same width, so titles line up whatever the picture. A caller that
    // wants another width has to set it after this call.
    image.set_size_request(20, -1);
}

// Each class must hand RowWidget the kind of its own case: the list compares kind() with the row's
// kind when it rebuilds, and a mismatch would make it replace the widget each time.
std::unique_ptr<RowWidget> makeRowWidget(const SettingsRow& row, const RowContext& context) {
    switch (row.kind) {
        case Kind::navigation:
            return std::make_unique<NavigationRow>(row, context);
        case Kind::toggle:
            return std::make_unique<ToggleRow>(row, context);
        case Kind::slider:
            return std::make_unique<SliderRow>(row, context);
        case Kind::playerName:
            return std::make_unique<PlayerNameRow>(row, context);
        case Kind::outputDevice:
            return std::make_unique<DeviceRow>(row, context);
        case Kind::divider:
            return std::make_unique<DividerRow>();
        case Kind::cacheSize:
            return std::make_unique<CacheSizeRow>(row, context);
        case Kind::sendDebugLogs:
            return std::make_unique<SendLogsRow>(row, context);
        case Kind::clearCaches:
            return std::make_unique<ClearCachesRow>(row, context);
        case Kind::signOut:
            return std::make_unique<SignOutRow>(row, context);
        case Kind::about:
            return std::make_unique<AboutCard>(row);
    }
    // A kind that matches no case gets a plain divider, so the caller receives a widget in every
    // case and need not test for null.
    return std::make_unique<DividerRow>();
}

}  // namespace vorlind
