/*
 * Runs callbacks from a GLib main context, either as timers that can be cancelled or once through
 * runOnNextTurn(). A timer object and the context each hold a reference to the source, and the
 * source owns the heap record with the callback, so dropping the timer object cancels it.
 */
#include "app/shell/glib_timers.h"

#include <glib.h>

namespace vorlind {

namespace {

// The source holds the record; cancelling destroys the source, which frees the record once
// a callback in progress has returned.
struct TimerRecord {
    std::function<void()> callback;
    bool repeat = false;
};

class GlibTimer final : public Timer {
public:
    GlibTimer(GMainContext* context, std::chrono::milliseconds delay,
              std::function<void()> callback, bool repeat) {
        auto* record = new TimerRecord{std::move(callback), repeat};
        // A negative delay would wrap to a huge unsigned value, so -5 becomes 0 and fires as soon
        // as the loop gets to it.
        const auto ms = delay.count() < 0 ? 0u : static_cast<guint>(delay.count());
        source_ = g_timeout_source_new(ms);
        g_source_set_callback(
            source_,
            [](gpointer data) -> gboolean {
                auto* r = static_cast<TimerRecord*>(data);
                const bool again = r->repeat;
                // A copy: the callback may cancel its own timer, which frees the record.
                const std::function<void()> run = r->callback;
                run();
                return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            record, [](gpointer data) { delete static_cast<TimerRecord*>(data); });
        g_source_attach(source_, context);
    }
    ~GlibTimer() override { cancel(); }
    void cancel() override {
        // Makes a second cancel() harmless, as when the destructor follows an explicit one.
        if (source_ == nullptr) return;
        // Has no effect on a one-shot source that has already fired and been removed; the
        // reference held here still has to be given up.
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }

private:
    GSource* source_ = nullptr;
};

}  // namespace

std::unique_ptr<Timer> GlibTimers::after(std::chrono::milliseconds delay,
                                         std::function<void()> callback) {
    return std::make_unique<GlibTimer>(context_, delay, std::move(callback), false);
}

std::unique_ptr<Timer> GlibTimers::every(std::chrono::milliseconds period,
                                         std::function<void()> callback) {
    return std::make_unique<GlibTimer>(context_, period, std::move(callback), true);
}

// GLib counts in microseconds: 2,500,000 gives 2.5.
double GlibTimers::nowSeconds() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

void runOnNextTurn(std::function<void()> task) {
    auto* held = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Removing the source triggers the destroy callback, which frees `held` after its one
            // run.
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vorlind
