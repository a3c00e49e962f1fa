/*
 * Adds observers to the list under its lock, ignoring null and those already in it.
 */
#include "engine/playback/controller/transport_observers.h"

namespace player {

void TransportObservers::add(TransportObserver* observer) {
    if (!observer) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* o : observers_)
        if (o == observer) return;
    observers_.push_back(observer);
}

}  // namespace player
