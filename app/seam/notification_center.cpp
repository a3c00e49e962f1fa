/*
 * Keeps one signal per name, made at the first observe(); posting a name without an entry does
 * nothing and adds none.
 */
#include "app/seam/notification_center.h"

#include <utility>

namespace vorlind {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::post(const std::string& name) {
    auto it = signals_.find(name);
    if (it != signals_.end()) it->second->emit();
}

Connection NotificationCenter::observe(const std::string& name, std::function<void()> observer) {
    // A new name gets a null pointer here, filled just below.
    auto& signal = signals_[name];
    if (!signal) signal = std::make_unique<Signal<>>();
    return signal->connect(std::move(observer));
}

}  // namespace vorlind
