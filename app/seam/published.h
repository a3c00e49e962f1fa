#pragma once

#include <functional>
#include <utility>

#include "app/seam/signal.h"

namespace vorlind {

// An object whose published properties announce every assignment through objectWillChange
// before the new value is stored: a view that redraws on the signal reads the new values on
// its next turn, and one that reads during the signal still sees the old ones.
//
// Threads: main thread only (the objects of the app's model live there).
class ObservableObject {
public:
    Signal<> objectWillChange;

protected:
    ObservableObject() = default;
    ~ObservableObject() = default;
};

// One published property of an ObservableObject. Each set() emits, in this order, the
// owner's objectWillChange, then this property's willSet with the new value, and then
// stores it; there is no equality check (a caller that publishes only changes compares
// first, with its own rule of what counts as a change).
//
// Threads: main thread only.
template <typename T>
class Published {
public:
    Published(ObservableObject& owner, T initial)
        : owner_(owner.objectWillChange), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }  // NOLINT: reads like the value it publishes

    void set(T value) {
        owner_.emit();
        willSet.emit(value);
        value_ = std::move(value);
    }
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // Calls `slot` with the current value now and with each new value from then on (before
    // it is stored), as a view that shows the value and follows it needs.
    [[nodiscard]] Connection observe(std::function<void(const T&)> slot) {
        slot(value_);
        return willSet.connect(std::move(slot));
    }

    // The new value of each assignment, before it is stored.
    Signal<const T&> willSet;

private:
    Signal<>& owner_;
    T value_;
};

}  // namespace vorlind
