#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace player {

// Lets work that finishes later (loop completions, host callbacks) touch its owner only
// while the owner lives. A closure holds a Token; enter() gives a Pass that is open while
// the owner has not closed the gate, and close() waits until every open Pass is gone, so
// once close() has returned no closure is inside.
//
// Threads: token, enter and close from any thread. A thread must not call close() while
// it holds a Pass.
class LifeGate {
    struct State {
        std::shared_mutex mutex;
        bool open = true;
    };

public:
    class Pass {
    public:
        explicit operator bool() const { return open_; }

    private:
        friend class LifeGate;
        explicit Pass(std::shared_ptr<State> state)
            : state_(std::move(state)), lock_(state_->mutex), open_(state_->open) {}
        std::shared_ptr<State> state_;
        std::shared_lock<std::shared_mutex> lock_;
        bool open_;
    };

    class Token {
    public:
        Pass enter() const { return Pass(state_); }

    private:
        friend class LifeGate;
        explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Token token() const { return Token(state_); }
    void close() {
        std::unique_lock<std::shared_mutex> lock(state_->mutex);
        state_->open = false;
    }
    bool isOpen() const {
        std::shared_lock<std::shared_mutex> lock(state_->mutex);
        return state_->open;
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace player
