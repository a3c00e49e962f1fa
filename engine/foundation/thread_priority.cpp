/*
 * Chooses a scheduling change from the requested priority and the thread's current state, without
 * making any system call.
 */
#include "engine/foundation/thread_priority.h"

#include <algorithm>

namespace platform {

PriorityPlan planThreadPriority(int priority, const CurrentScheduling& current) {
    PriorityPlan plan;
    if (priority == 0) return plan;
    if (priority < 0) {
        // A higher nice value means less CPU share: a thread at 0 goes to 10, one at 15 stays
        // there.
        if (current.nice < kBackgroundNice) {
            plan.change = SchedulingChange::Nice;
            plan.nice = kBackgroundNice;
        }
        return plan;
    }
    if (priority < kRealtimePriorityThreshold) {
        if (!current.realtime && current.nice > kRaisedNice) {
            plan.change = SchedulingChange::Nice;
            plan.nice = kRaisedNice;
        }
        return plan;
    }
    plan.change = SchedulingChange::Fifo;
    // A request of 95 becomes 89.
    plan.fifoPriority = std::clamp(priority, kMinFifoPriority, kMaxFifoPriority);
    return plan;
}

}  // namespace platform
