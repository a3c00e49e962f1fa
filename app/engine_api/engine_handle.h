#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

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

    // Destroys `h` through `api` on the reaper's thread; a null handle does nothing. The
    // `companions` (contexts the engine was given and may call into until it is gone) are
    // let go of after the destroy has returned.
    void release(std::shared_ptr<EngineApi> api, BriskenEngine* h,
                 std::vector<std::shared_ptr<void>> companions = {});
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
// the flat interface's rules. The flat interface keeps one store per getter for the texts it
// returns and takes no lock, so two threads must not run the same getter at once: callers on
// more than one thread hold readLock() around a getter whose answer points into the handle
// until they have copied it (the polled getters that fill the caller's own records do not
// need it). It is never held across a blocking call: the signal path, whose getter waits for
// the engine's loop (which may be busy for seconds), keeps its texts in a store of its own
// and has a lock of its own, signalPathLock(), so that a wait there never holds up the
// other getters (and the main thread with them).
class EngineHandle {
public:
    // Null for a null engine. `companions` live until the engine has been destroyed: objects
    // whose address the engine is given as a callback context (the visualizer tap's).
    static std::shared_ptr<EngineHandle> adopt(BriskenEngine* raw, std::shared_ptr<EngineApi> api,
                                               std::shared_ptr<EngineReaper> reaper,
                                               std::vector<std::shared_ptr<void>> companions = {});
    ~EngineHandle();
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    BriskenEngine* raw() const { return raw_; }
    EngineApi& api() const { return *api_; }
    std::mutex& readLock() const { return readLock_; }
    std::mutex& signalPathLock() const { return signalPathLock_; }

private:
    EngineHandle(BriskenEngine* raw, std::shared_ptr<EngineApi> api,
                 std::shared_ptr<EngineReaper> reaper,
                 std::vector<std::shared_ptr<void>> companions);

    BriskenEngine* const raw_;
    const std::shared_ptr<EngineApi> api_;
    const std::shared_ptr<EngineReaper> reaper_;
    std::vector<std::shared_ptr<void>> companions_;
    mutable std::mutex readLock_;
    mutable std::mutex signalPathLock_;
};

}  // namespace vorlind
