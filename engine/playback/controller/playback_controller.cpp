/*
 * Drives the transport as a serial event machine. Commands, mixer callbacks and queue notices
 * become events in one queue, and one loop thread, its own or the owner's, takes them in turn and
 * hands each to the front, the joins, the reconciler or the output reconfiguration. Streams left
 * in a handled event go to the reaper. Teardown works in the opposite direction: it silences
 * callbacks and event sources, sends a last event through the queue, then lets go of the streams,
 * the reaper and the loop.
 */
#include "engine/playback/controller/playback_controller.h"

#include "engine/playback/controller/playback_controller_front.h"

#include <future>

#include "engine/audio/core/scoped_loop_guard.h"
#include "engine/audio/mixer/mixer_control.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/run_on_loop.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
}

PlaybackController::PlaybackController(std::shared_ptr<Mixer> mixerStream, const Config& cfg)
    : mixer(std::move(mixerStream)), config(cfg) {
    // loop_ is the pointer the code works with; a non-null ownLoop marks ownership, and the
    // destructor chooses its teardown path by it.
    if (config.eventLoop) {
        loop_ = config.eventLoop;
    } else {
        ownLoop = std::make_unique<EventLoop>();
        loop_ = ownLoop.get();
    }
    makeOutputParts();
    reconciler_ = makeReconciler();
    frontPipeline_ = std::make_unique<FrontPipeline>(*this);
    front_ = std::make_unique<TransportFront>(
        TransportFront::Parts{state_, settings_, observers_, buffering_, seeks_, streams_},
        *frontPipeline_, *loop_);
    rewireMixerEventHandler();
    eventQueue =
        std::make_unique<AsyncQueue<Event>>(*loop_, [this](Event& e) { handleQueueEvent(e); });
    reaper = std::make_unique<ThreadReaper>();
    reaper->start();
    makeStreamParts();
    // Started last, so that no handler runs on this loop before the parts above exist. A loop
    // supplied by the owner gets no thread here.
    if (ownLoop) {
        loopThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "pbc-loop");
            ownLoop->run();
        });
    }
}

PlaybackController::~PlaybackController() {
    {
        // Taking the lock waits for a guarded callback in progress; those that come later find
        // alive false and do nothing.
        std::lock_guard<std::recursive_mutex> lock(life_->mutex);
        life_->alive = false;
    }
    observers_.close();
    {
        // The pointer is copied under stateMutex and the call made outside it, because nothing may
        // call out while holding that lock.
        std::shared_ptr<PlayQueue> q;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            q = queue;
        }
        if (q) q->removeObserver(&queueAdapter);
    }
    // The mixer's threads push into the event queue: cut them off before it goes away.
    // Replacing a hook waits for a call in progress.
    if (auto m = mixerSnapshot()) {
        m->setEventCallback(nullptr);
        m->setUnderrunCallback(nullptr);
    }
    front_->stop();
    // From here handleQueueEvent no longer processes ordinary events but still releases their
    // streams. Shutdown is tested ahead of this flag, so it gets through.
    shuttingDown.store(true);
    if (ownLoop) {
        Event e;
        e.type = EventType::Shutdown;
        sendEvent(std::move(e));
        if (loopThread.joinable()) loopThread.join();
        // Moved out under the lock and destroyed outside it: a concurrent sendEvent either pushes
        // before the move or finds null.
        std::unique_ptr<AsyncQueue<Event>> q;
        {
            std::lock_guard<std::mutex> lock(shutdownMutex);
            q = std::move(eventQueue);
        }
        q.reset();
    } else {
        // On the loop thread there is no wait, as it would block the very thread that has to
        // handle the event. A loop that isn't running would never deliver it, so it is handled
        // inline.
        if (!loop_->isLoopThread()) {
            Event e;
            e.type = EventType::Shutdown;
            if (!loop_->isRunning()) {
                handleQueueEvent(e);
            } else {
                sendEvent(std::move(e));
                std::unique_lock<std::mutex> lock(shutdownMutex);
                // Waiting releases shutdownMutex, which finishShutdownOnLoop needs to set the
                // flag; if the flag is already set, this returns at once.
                if (!shutdownCondition.wait_for(lock, std::chrono::seconds(2),
                                                [this] { return shutdownDone; }))
                    logWarn(kTag,
                            "shutdown sentinel not processed within 2 s \xE2\x80\x94 tearing down "
                            "without a drained loop");
            }
        }
        // Repeated on this thread because the shutdown event may not have been handled.
        front_->clearTimers();
        reconfigure_->stopPoll();
        std::unique_ptr<AsyncQueue<Event>> q;
        {
            std::lock_guard<std::mutex> lock(shutdownMutex);
            q = std::move(eventQueue);
        }
        q.reset();
    }
    // Streams still held go to the reaper, whose destructor runs them before joining.
    // Retiring aborts an open in progress, so its thread returns soon.
    retirePipeline();
    // Open threads are waited for while the reaper and the loop still exist, and the pre-caching
    // goes before the reaper.
    opener_->waitIdle();
    precache_.reset();
    reaper.reset();
    ownLoop.reset();
}

std::shared_ptr<PlayQueue> PlaybackController::getQueue() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return queue;
}

void PlaybackController::postEvent(EventType type, std::shared_ptr<Stream> stream) {
    Event e;
    e.type = type;
    e.stream = std::move(stream);
    sendEvent(std::move(e));
}

// Once the queue is gone the event is dropped, and its stream references are let go on the
// caller's thread.
void PlaybackController::sendEvent(Event event) {
    // shutdownMutex also guards the queue pointer against its destruction.
    std::lock_guard<std::mutex> lock(shutdownMutex);
    if (eventQueue) eventQueue->push(std::move(event));
}

// A task run inline overtakes tasks already posted but not yet run. Only the posted one is
// guarded, since the controller may be gone when its turn comes.
void PlaybackController::onLoopInOrder(std::function<void()> task) {
    if (loop_->isLoopThread()) {
        task();
        return;
    }
    loop_->post(guarded(std::move(task)));
}

std::function<void()> PlaybackController::guarded(std::function<void()> fn) const {
    // The wrapper shares ownership of the Life record, not of the controller, so the flag can
    // still be read after the controller is destroyed.
    return [life = life_, fn = std::move(fn)] {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (life->alive) fn();
    };
}

// Each wiring takes a new generation and stamps it on the mixer's events. If one mixer is wired as
// 1 and its successor as 2, an event still queued with 1 is ignored by processEvent.
void PlaybackController::rewireMixerEventHandler() {
    auto m = mixerSnapshot();
    if (!m) return;
    const uint64_t g = state_.nextMixerGeneration();
    player::rewireMixerEventHandler(
        *m, static_cast<uint32_t>(g),
        [this, g](const MixerControllerEvent& me) {
            Event e;
            // The cast relies on the mixer's event values matching those of TransportEventType; a
            // change to either enumeration must keep them aligned.
            e.type = static_cast<EventType>(me.type);
            e.stream = me.stream;
            e.mixerGeneration = g;
            sendEvent(std::move(e));
        },
        [this](bool underrun) { onMixerUnderrun(underrun); });
}

// Bypasses the event queue, so neither the loop's order nor the generation check applies here.
void PlaybackController::onMixerUnderrun(bool underrun) {
    if (underrun)
        setBufferingActive(true, 0.0f);
    else
        setBufferingActive(false, 1.0f);
}

void PlaybackController::handleQueueEvent(Event& event) {
    if (event.type == EventType::Shutdown) {
        finishShutdownOnLoop();
        return;
    }
    if (!shuttingDown.load()) {
        ScopedLoopGuard guard(kTag, "processEvent", 100);
        processEvent(event);
        // Checked after each processed event as well as by the poll timer, so a finished fade need
        // not wait for the next poll.
        reconfigure_->completeIfFaded();
    }
    // Whatever streams the event still holds are released off the loop.
    if (event.stream || event.openedStream) {
        // The body is empty on purpose: the captures carry the references, which go when the task
        // is destroyed.
        reaper->submit([held = std::move(event.stream), opened = std::move(event.openedStream)] {});
    }
}

void PlaybackController::finishShutdownOnLoop() {
    reconciler_->cancelPlayOut();
    // Comes before the marker, so that releases this stop submits are waited for too.
    front_->flushPendingStopIfAny();
    // Every release submitted so far has run once this marker does.
    std::promise<void> drained;
    auto done = drained.get_future();
    reaper->submit([&drained] { drained.set_value(); });
    // Blocks the loop until the reaper reaches the marker; the marker refers to the local promise,
    // so this function must not return earlier.
    done.wait();
    reconfigure_->stopPoll();
    front_->stopProgressReporting();
    if (ownLoop) ownLoop->stop();
    // Set last, so that a destructor woken by it finds the steps above done.
    std::lock_guard<std::mutex> lock(shutdownMutex);
    shutdownDone = true;
    shutdownCondition.notify_all();
}

void PlaybackController::processEvent(Event& event) {
    // Zero marks an event that carries no mixer generation, such as a command; it is never
    // filtered.
    if (event.mixerGeneration != 0 && event.mixerGeneration != state_.mixerGeneration()) {
        logDebug(kTag, "Ignoring lifecycle event from retired mixer generation %llu",
                 static_cast<unsigned long long>(event.mixerGeneration));
        return;
    }
    switch (event.type) {
        case EventType::Play:
            front_->handlePlay(event);
            break;
        case EventType::Prepare:
            front_->handlePrepare();
            break;
        case EventType::Stop:
            front_->handleStopEvent(event);
            break;
        case EventType::Next:
            front_->handleNext();
            break;
        case EventType::Previous:
            front_->handlePrevious();
            break;
        case EventType::Pause:
            front_->handlePause(event);
            break;
        case EventType::Resume:
            front_->handleResume(event);
            break;
        case EventType::StreamStarted:
        case EventType::ScheduledStreamStarted:
            front_->handleStreamStarted(event);
            break;
        case EventType::StreamRemoved:
            front_->handleStreamRemoved(event);
            break;
        case EventType::CrossoverReached:
            joins_->crossoverReached(event.itemId);
            break;
        case EventType::RecomputeOverlap:
            joins_->recomputeOverlap();
            break;
        case EventType::StreamCreated:
            handleStreamCreated(event);
            break;
        case EventType::TrackCacheComplete:
            handleTrackCacheComplete(event);
            break;
        case EventType::StopWithFade:
            front_->handleStopWithFade(event);
            break;
        case EventType::QueueModified:
            // The index is synced before reconciling because an edit can shift positions: with two
            // items inserted ahead of it, a track at 3 moves to 5.
            reconciler_->syncIndexFromItemId();
            reconcile();
            break;
        case EventType::Seek:
            front_->seeking().handleSeek(event);
            break;
        case EventType::SeekComplete:
            front_->seeking().handleSeekComplete(event);
            break;
        case EventType::StreamLooped:
            front_->handleStreamLooped();
            break;
        case EventType::ReconfigureAudio:
            reconfigure_->request();
            break;
        // Needs no action. Shutdown doesn't reach this switch, as handleQueueEvent takes it first.
        case EventType::MixerIdle:
        default:
            break;
    }
}

void PlaybackController::QueueObserverAdapter::onCurrentItemChanged(size_t, const PlayQueueItem*) {
    controller_->refreshQueueProtection();
}

void PlaybackController::QueueObserverAdapter::onQueueModified() {
    controller_->refreshQueueProtection();
}

void PlaybackController::QueueObserverAdapter::onWindowRefreshed(size_t, size_t) {
    controller_->refreshQueueProtection();
    // Posted rather than called, so that reconcile runs on the loop whichever thread the queue
    // notifies from.
    if (controller_->state_.playing()) controller_->postEvent(EventType::QueueModified, nullptr);
}

void PlaybackController::QueueObserverAdapter::onWrapSliceReady() {
    if (controller_->state_.playing()) controller_->postEvent(EventType::QueueModified, nullptr);
}

}  // namespace player
