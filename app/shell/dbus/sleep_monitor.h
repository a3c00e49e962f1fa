#pragma once

#include "app/seam/signal.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vorlind {

// The computer's sleep as logind tells it on the system bus (PrepareForSleep): didWake is
// emitted on the main thread each time it wakes. Without a system bus or logind nothing is
// ever emitted.
//
// Threads: main thread (construct it there; the bus delivers on its main context).
class SleepMonitor {
public:
    SleepMonitor();
    ~SleepMonitor();
    SleepMonitor(const SleepMonitor&) = delete;
    SleepMonitor& operator=(const SleepMonitor&) = delete;

    Signal<> didWake;

private:
    GDBusConnection* connection_ = nullptr;
    unsigned subscription_ = 0;
};

}  // namespace vorlind
