#pragma once

#include "app/shell/timers.h"

typedef struct _GMainContext GMainContext;

namespace vorlind {

// Timers on a GLib main context (the default one, which GTK runs, unless another is given),
// on the monotonic clock.
// Runs `task` on a later turn of the default main context (the call that asks for it, a
// menu's click on the bus or in GTK, may not take down what it runs inside of).
void runOnNextTurn(std::function<void()> task);

class GlibTimers final : public Timers {
public:
    explicit GlibTimers(GMainContext* context = nullptr) : context_(context) {}

    std::unique_ptr<Timer> after(std::chrono::milliseconds delay,
                                 std::function<void()> callback) override;
    std::unique_ptr<Timer> every(std::chrono::milliseconds period,
                                 std::function<void()> callback) override;
    double nowSeconds() const override;

private:
    GMainContext* context_;
};

}  // namespace vorlind
