#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace platform {

// A fixed-size array of zeroes from calloc. A large block comes straight from the kernel,
// already zero, so pages never written stay out of the process's resident memory; a
// std::vector of the same size writes every byte and keeps all of it resident. Only for
// types whose all-zero bytes are a valid value (integers and floating point).
//
// Owned by one thread at a time, like any array.
template <typename T>
class ZeroedBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "ZeroedBuffer holds plain numbers only");

public:
    ZeroedBuffer() = default;
    explicit ZeroedBuffer(std::size_t count) { assign(count); }

    // Replaces the contents with `count` zeroes; false when the memory is not there (the
    // buffer is empty then).
    bool assign(std::size_t count) {
        data_.reset();
        size_ = 0;
        if (count == 0) return true;
        data_.reset(static_cast<T*>(std::calloc(count, sizeof(T))));
        if (!data_) return false;
        size_ = count;
        return true;
    }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
    std::size_t size_ = 0;
};

}  // namespace platform
