#pragma once

#include <cstdint>
#include <utility>

namespace vorlind {

// An array the engine's flat interface allocated (servers, libraries, mesh speakers), owned
// until it goes away, when the interface's matching free function releases it.
template <typename T>
class FlatArray {
public:
    using Release = void (*)(T* array, int32_t count);

    FlatArray() = default;
    FlatArray(T* data, int32_t count, Release release)
        : data_(data), count_(data != nullptr && count > 0 ? count : 0), release_(release) {
        rawCount_ = count;
    }
    ~FlatArray() { reset(); }
    FlatArray(FlatArray&& other) noexcept { *this = std::move(other); }
    FlatArray& operator=(FlatArray&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
            rawCount_ = std::exchange(other.rawCount_, 0);
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    FlatArray(const FlatArray&) = delete;
    FlatArray& operator=(const FlatArray&) = delete;

    const T* begin() const { return data_; }
    const T* end() const { return data_ + count_; }
    const T& operator[](int32_t i) const { return data_[i]; }
    int32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    void reset() {
        if (data_ != nullptr && release_ != nullptr) release_(data_, rawCount_);
        data_ = nullptr;
        count_ = 0;
        rawCount_ = 0;
    }

    T* data_ = nullptr;
    int32_t count_ = 0;
    int32_t rawCount_ = 0;  // handed back to the free function as the interface gave it
    Release release_ = nullptr;
};

}  // namespace vorlind
