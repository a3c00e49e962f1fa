/*
 * Turns items into display entries, one for one and in order so that an index into entries() also
 * serves select(), and passes a choice or a step back on to the callbacks given at construction.
 */
#include "app/settings/option_screen.h"

#include <utility>

namespace vorlind {

OptionScreen::OptionScreen(std::string title, std::optional<std::string> helpText,
                           OptionColumnAlignment alignment, std::vector<Item> items,
                           SettingsPopAction pop)
    : title_(std::move(title)),
      helpText_(std::move(helpText)),
      alignment_(alignment),
      items_(std::move(items)),
      pop_(std::move(pop)) {}

std::vector<OptionEntry> OptionScreen::entries() const {
    std::vector<OptionEntry> out;
    out.reserve(items_.size());
    for (const Item& item : items_) {
        OptionEntry entry = item.entry;
        entry.selected =
            entry.kind == OptionEntry::Kind::option && item.isSelected && item.isSelected();
        out.push_back(std::move(entry));
    }
    return out;
}

void OptionScreen::select(std::size_t index) {
    if (index >= items_.size() || items_[index].entry.kind != OptionEntry::Kind::option) return;
    // A copy: the choice ends in a pop, which may destroy this screen and its items.
    const std::function<void()> choose = items_[index].choose;
    if (choose) choose();
}

void OptionScreen::back() {
    // A copy, as in select(): the pop may destroy this screen, and pop_ with it, while the
    // function is still running.
    const SettingsPopAction pop = pop_;
    pop();
}

}  // namespace vorlind
