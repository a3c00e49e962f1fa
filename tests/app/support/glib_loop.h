#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "tests/support/poll.h"

namespace vtest {

// Turns `context` (null: the global default one, GTK's), waiting for its sources, until
// `done` holds; `eachTurn`, when given, runs before every turn. False after `limit`.
[[nodiscard]] inline bool turnContextUntil(GMainContext* context, const std::function<bool()>& done,
                                           std::chrono::milliseconds limit = kWaitLimit,
                                           const std::function<void()>& eachTurn = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (eachTurn) eachTurn();
        // A wake-up within 10 ms at the latest, so that the deadline is looked at.
        GSource* tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

// A private GLib main context made the calling thread's default, for tests that run a real
// main loop: iterate() runs one turn, runUntil() turns the loop until a condition holds.
class GlibLoop {
public:
    GlibLoop() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~GlibLoop() {
        // Whatever the test left attached is dispatched or dropped with the context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    GMainContext* context() const { return context_; }
    // One turn without waiting; whether anything was dispatched.
    bool iterate() { return g_main_context_iteration(context_, FALSE); }
    // Turns the loop (waiting for sources) until `done` holds; false after `limit`.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit = kWaitLimit) {
        return turnContextUntil(context_, done, limit);
    }

private:
    GMainContext* context_;
};

}  // namespace vtest
