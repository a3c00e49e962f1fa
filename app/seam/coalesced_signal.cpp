/*
 * Merges repeated notify() calls into one posted send; the mark and the subscribers live in a
 * shared State that the posted closure refers to weakly.
 */
#include "app/seam/coalesced_signal.h"

#include <utility>

namespace vorlind {

struct CoalescedSignal::State {
    Signal<> signal;
    bool pending = false;
};

CoalescedSignal::CoalescedSignal(std::shared_ptr<MainThread> mainThread)
    : mainThread_(std::move(mainThread)), state_(std::make_shared<State>()) {}

void CoalescedSignal::notify() {
    if (state_->pending) return;
    state_->pending = true;
    mainThread_->post([weak = std::weak_ptr<State>(state_)] {
        // This strong reference keeps State alive to the end of the emit, even if a subscriber
        // destroys the signal.
        const std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        state->pending = false;
        state->signal.emit();
    });
}

bool CoalescedSignal::pending() const { return state_->pending; }

Connection CoalescedSignal::connect(std::function<void()> slot) {
    return state_->signal.connect(std::move(slot));
}

}  // namespace vorlind
