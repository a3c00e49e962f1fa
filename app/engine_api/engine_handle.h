#pragma once

#include <chrono>
#include <memory>

#include "app/engine_api/engine_api.h"

namespace vorlind {

class WorkQueue;

// Destroys engines off the main thread: brisken_destroy saves the session and waits for the
// engine loop to stop, so it runs on a serial background queue of its own, never on the
// thread that dropped the last reference (which may be the main thread, the poll thread, or
// a discovery worker inside an engine callback, where the engine refuses it).
//
// Threads: any. waitIdle() is the quit's bounded wait. Destroying the reaper waits at most
// Config::quitWait for the destroys still running; past that it leaves them running on their
// thread (the process is ending) rather than hold the quit up.
class EngineReaper {
public:
    struct Config {
        std::chrono::milliseconds quitWait{10000};
    };

    EngineReaper();
    explicit EngineReaper(Config config);
    ~EngineReaper();
    EngineReaper(const EngineReaper&) = delete;
    EngineReaper& operator=(const EngineReaper&) = delete;

    // Destroys `h` through `api` on the reaper's thread; a null handle does nothing.
    void release(std::shared_ptr<EngineApi> api, BriskenEngine* h);
    // Waits until every destroy handed over so far has returned; false after `limit`.
    bool waitIdle(std::chrono::milliseconds limit);
    // Whether the calling thread is the reaper's.
    bool isReaperThread() const;

private:
    const Config config_;
    std::shared_ptr<WorkQueue> queue_;
};

// One engine, owned jointly by the engine model and by every job that uses it: a job holds
// a copy for as long as it calls into the engine, so the engine outlives every job that
// uses it. The last copy to go hands the engine to the reaper.
//
// Threads: copies may be made and dropped on any thread; the calls made through raw() follow
// the flat interface's rules.
class EngineHandle {
public:
    // Null for a null engine.
    static std::shared_ptr<EngineHandle> adopt(BriskenEngine* raw, std::shared_ptr<EngineApi> api,
                                               std::shared_ptr<EngineReaper> reaper);
    ~EngineHandle();
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    BriskenEngine* raw() const { return raw_; }
    EngineApi& api() const { return *api_; }

private:
    EngineHandle(BriskenEngine* raw, std::shared_ptr<EngineApi> api,
                 std::shared_ptr<EngineReaper> reaper);

    BriskenEngine* const raw_;
    const std::shared_ptr<EngineApi> api_;
    const std::shared_ptr<EngineReaper> reaper_;
};

}  // namespace vorlind
