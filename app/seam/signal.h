#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlind {

namespace signal_detail {

struct SlotBase {
    std::atomic<bool> connected{true};
    virtual ~SlotBase() = default;
};

}  // namespace signal_detail

// Ends one subscription: disconnect(), or destruction of a ScopedConnection. Disconnecting
// twice, or after the signal is gone, does nothing.
class Connection {
public:
    Connection() = default;
    explicit Connection(std::weak_ptr<signal_detail::SlotBase> slot) : slot_(std::move(slot)) {}

    void disconnect() {
        if (auto slot = slot_.lock()) slot->connected.store(false, std::memory_order_release);
        slot_.reset();
    }
    bool connected() const {
        auto slot = slot_.lock();
        return slot && slot->connected.load(std::memory_order_acquire);
    }

private:
    std::weak_ptr<signal_detail::SlotBase> slot_;
};

// A Connection that disconnects when it goes away (the app's set of subscriptions: emptying
// it ends them all).
class ScopedConnection {
public:
    ScopedConnection() = default;
    ScopedConnection(Connection c) : connection_(std::move(c)) {}  // NOLINT: implicit on purpose
    ~ScopedConnection() { connection_.disconnect(); }
    ScopedConnection(ScopedConnection&& other) noexcept
        : connection_(std::exchange(other.connection_, Connection())) {}
    ScopedConnection& operator=(ScopedConnection&& other) noexcept {
        if (this != &other) {
            connection_.disconnect();
            connection_ = std::exchange(other.connection_, Connection());
        }
        return *this;
    }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;

    void disconnect() { connection_.disconnect(); }
    bool connected() const { return connection_.connected(); }

private:
    Connection connection_;
};

// A list of subscribers called in subscription order with the emitted values (none for
// Signal<>). A slot connected during an emission is first called by the next one; a slot
// disconnected during an emission is not called after that point.
//
// Threads: connect, disconnect and emit from any thread; slots run on the emitting thread.
// Disconnecting from another thread while a slot runs does not wait for that slot. The
// app's signals are emitted on the main thread unless their owner says otherwise.
template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Connection connect(Slot slot) {
        auto entry = std::make_shared<Entry>(std::move(slot));
        std::lock_guard<std::mutex> lock(mutex_);
        prune();
        slots_.push_back(entry);
        return Connection(entry);
    }

    void emit(Args... args) const {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            snapshot = slots_;
        }
        for (const auto& entry : snapshot) {
            if (entry->connected.load(std::memory_order_acquire)) entry->slot(args...);
        }
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& entry : slots_) n += entry->connected.load() ? 1 : 0;
        return n;
    }

private:
    struct Entry : signal_detail::SlotBase {
        explicit Entry(Slot s) : slot(std::move(s)) {}
        Slot slot;
    };

    void prune() {
        std::erase_if(slots_, [](const std::shared_ptr<Entry>& e) { return !e->connected.load(); });
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> slots_;
};

}  // namespace vorlind
