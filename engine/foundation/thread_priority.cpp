#include "engine/foundation/thread_priority.h"

#include <algorithm>

namespace platform {

PriorityPlan planThreadPriority(int priority, const CurrentScheduling& current) {
    PriorityPlan plan;
    if (priority == 0) return plan;
    if (priority < 0) {
        if (current.nice < kUtilityNice) {
            plan.change = SchedulingChange::Nice;
            plan.nice = kUtilityNice;
        }
        return plan;
    }
    if (priority < kRealtimePriorityThreshold) {
        if (!current.realtime && current.nice > kUserInitiatedNice) {
            plan.change = SchedulingChange::Nice;
            plan.nice = kUserInitiatedNice;
        }
        return plan;
    }
    plan.change = SchedulingChange::Fifo;
    plan.fifoPriority = std::clamp(priority, kMinFifoPriority, kMaxFifoPriority);
    return plan;
}

}  // namespace platform
