/*
 * Turns raw change reports into debounced events. A report from the source, on whatever thread,
 * sets a shared flag and wakes the loop; onWake() then restarts a one-shot timer, and check()
 * lists the interfaces again when it fires. Only a list that differs from the snapshot is
 * classified, stored and delivered to subscribers. Apart from the flag and the wakeup, the state
 * belongs to the loop thread and has no lock.
 */
#include "engine/foundation/network_monitor.h"

#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/loop_wakeup.h"
#include "engine/foundation/run_on_loop.h"

#include <uv.h>
#include <atomic>
#include <unordered_map>

namespace platform {

namespace {

constexpr const char* kTag = "NetworkMonitor";

class LinuxNetworkMonitor final : public NetworkMonitor {
public:
    LinuxNetworkMonitor(player::EventLoop& loop, Config config)
        : loop_(loop),
          lister_(std::move(config.lister)),
          source_(std::move(config.source)),
          alive_(std::make_shared<Liveness>()) {
        if (!lister_) lister_ = listNetworkInterfaces;
        if (!source_) source_ = createNetlinkChangeSource();
        alive_->self = this;
        snapshot_ = lister_();
        // The wake callback owns a share of Liveness instead of holding the monitor itself, so a
        // wake that runs after destruction finds a null self and does nothing.
        std::shared_ptr<Liveness> alive = alive_;
        wakeup_ = player::LoopWakeup::create(loop_, [alive] {
            if (alive->self) alive->self->onWake();
        });
        player::LoopWakeup* wakeup = wakeup_;
        // Shared ownership keeps the flag valid for as long as the source holds its notify
        // function.
        std::shared_ptr<std::atomic<bool>> pending = pending_;
        // The source may report from any thread: it only raises the flag and wakes the loop.
        if (!source_->start(loop_, [wakeup, pending] {
                pending->store(true, std::memory_order_release);
                wakeup->send();
            }))
            logWarn(kTag, "no network change source; changes will not be noticed");
    }

    ~LinuxNetworkMonitor() override {
        // The task captures these two pointers and not the monitor. It runs on the loop because
        // libuv timers may not be touched from other threads.
        NetworkChangeSource* source = source_.get();
        uv_timer_t* timer = timer_;
        timer_ = nullptr;
        alive_->self = nullptr;
        player::runOnLoopAndWait(
            loop_,
            [source, timer] {
                // The source stops before the wakeup is closed below, since its notify function
                // sends through that wakeup.
                source->stop();
                if (timer) {
                    uv_timer_stop(timer);
                    // uv_close() finishes later, and libuv uses the handle until then, so the
                    // memory is freed in the close callback.
                    uv_close(reinterpret_cast<uv_handle_t*>(timer),
                             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
                }
            },
            std::chrono::milliseconds(2000));
        wakeup_->close(loop_);
    }

    std::uint64_t subscribe(Callback callback) override {
        const std::uint64_t id = ++lastId_;
        subscribers_.emplace(id, std::move(callback));
        return id;
    }

    void unsubscribe(std::uint64_t id) override { subscribers_.erase(id); }

    std::vector<NetworkInterface> snapshot() const override { return snapshot_; }

    void notifySocketsInvalidated() override {
        NetworkChangeEvent event;
        event.kind = SocketsInvalidated;
        event.interfaces = snapshot_;
        deliver(event);
    }

private:
    struct Liveness {
        LinuxNetworkMonitor* self = nullptr;  // loop thread only
    };

    void onWake() {
        // Clearing the flag before the interfaces are read means a report that arrives later sets
        // it again and is handled by its own wake. Several reports before one wake count as one.
        if (!pending_->exchange(false, std::memory_order_acq_rel)) return;
        // The timer is created on the first report because uv_timer_init() has to run on the loop
        // thread, which the constructor may not be on.
        if (!timer_) {
            timer_ = new uv_timer_t;
            uv_timer_init(loop_.uvLoop(), timer_);
            timer_->data = this;
        }
        // libuv caches the time per loop iteration. Without this update, both the debounce and the
        // timer start would count from a stale moment.
        uv_update_time(loop_.uvLoop());
        const std::uint64_t delay = debounce_.onReport(uv_now(loop_.uvLoop()));
        uv_timer_stop(timer_);
        uv_timer_start(
            timer_, [](uv_timer_t* t) { static_cast<LinuxNetworkMonitor*>(t->data)->check(); },
            delay, 0);
    }

    void check() {
        debounce_.onCheck();
        std::vector<NetworkInterface> fresh = lister_();
        // A change that was undone before the timer fired, such as an address lost and regained,
        // ends here without an event.
        if (fresh == snapshot_) return;
        const NetworkChange change = classifyNetworkChange(snapshot_, fresh);
        // The snapshot is replaced before delivery, so a callback that calls snapshot() sees the
        // same list as its event.
        snapshot_ = fresh;
        logInfo(kTag, "Network changed: kind %u%s%s, %zu addresses", change.kind,
                change.interfaceName.empty() ? "" : ", interface ", change.interfaceName.c_str(),
                fresh.size());
        NetworkChangeEvent event;
        event.kind = change.kind;
        event.interfaces = std::move(fresh);
        event.interfaceName = change.interfaceName;
        deliver(event);
    }

    void deliver(const NetworkChangeEvent& event) {
        // Callbacks run from copies because they may subscribe or unsubscribe, which would
        // invalidate the iteration over the map. One that is removed during a round is still
        // called in that round.
        std::vector<Callback> copies;
        copies.reserve(subscribers_.size());
        for (const auto& [id, callback] : subscribers_) copies.push_back(callback);
        for (const auto& callback : copies)
            if (callback) callback(event);
    }

    player::EventLoop& loop_;
    InterfaceLister lister_;
    std::unique_ptr<NetworkChangeSource> source_;
    std::shared_ptr<Liveness> alive_;
    std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
    player::LoopWakeup* wakeup_ = nullptr;
    uv_timer_t* timer_ = nullptr;
    ChangeDebounce debounce_;
    std::vector<NetworkInterface> snapshot_;
    std::unordered_map<std::uint64_t, Callback> subscribers_;
    std::uint64_t lastId_ = 0;
};

}  // namespace

std::unique_ptr<NetworkMonitor> createNetworkMonitor(player::EventLoop& loop,
                                                     NetworkMonitor::Config config) {
    return std::make_unique<LinuxNetworkMonitor>(loop, std::move(config));
}

std::unique_ptr<NetworkMonitor> createNetworkMonitor(player::EventLoop& loop) {
    return createNetworkMonitor(loop, NetworkMonitor::Config{});
}

}  // namespace platform
