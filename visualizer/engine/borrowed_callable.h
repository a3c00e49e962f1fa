#pragma once

// A callable borrowed for the length of a call (or of the object that lends it): a pointer to
// it and a plain function that calls it, so that the caller neither allocates nor copies it.
// The lender keeps the callable alive while it is borrowed.

#include <type_traits>
#include <utility>

namespace visualizer {

template <typename Signature>
class BorrowedCallable;

template <typename R, typename... Args>
class BorrowedCallable<R(Args...)> {
public:
    // Borrows a callable object (a lambda of the caller, say).
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BorrowedCallable>>>
    BorrowedCallable(F& callable) noexcept  // NOLINT: implicit, so that a lambda is passed as is
        : object_(&callable), call_([](void* object, Args... args) -> R {
              return (*static_cast<F*>(object))(std::forward<Args>(args)...);
          }) {}

    // Borrows one member function of `object`.
    template <auto Method, typename C>
    static BorrowedCallable member(C* object) noexcept {
        return BorrowedCallable(object, [](void* o, Args... args) -> R {
            return (static_cast<C*>(o)->*Method)(std::forward<Args>(args)...);
        });
    }

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    BorrowedCallable(void* object, R (*call)(void*, Args...)) noexcept
        : object_(object), call_(call) {}

    void* object_;
    R (*call_)(void*, Args...);
};

}  // namespace visualizer
