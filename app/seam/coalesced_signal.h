#pragma once

#include <functional>
#include <memory>

#include "app/seam/main_thread.h"
#include "app/seam/signal.h"

namespace vorlind {

// A payload-less change signal sent at most once per turn of the main thread: the first
// notify() schedules one send on the main thread, later ones find it scheduled and do
// nothing; the send clears the mark before it calls the subscribers, so a notify() made
// after it (also by a subscriber, during the send) schedules the next one. When the signal
// goes away with a send scheduled, nothing is sent.
//
// Threads: notify(), connect() and destruction on the main thread only (the mark needs no
// lock there); subscribers run on the main thread.
class CoalescedSignal {
public:
    explicit CoalescedSignal(std::shared_ptr<MainThread> mainThread);
    ~CoalescedSignal() = default;
    CoalescedSignal(const CoalescedSignal&) = delete;
    CoalescedSignal& operator=(const CoalescedSignal&) = delete;

    void notify();
    // Whether a send is scheduled and has not run yet.
    bool pending() const;
    [[nodiscard]] Connection connect(std::function<void()> slot);

    struct State;

private:
    std::shared_ptr<MainThread> mainThread_;
    std::shared_ptr<State> state_;
};

}  // namespace vorlind
