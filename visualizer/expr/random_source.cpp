#include "visualizer/expr/random_source.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "visualizer/expr/numeric.h"

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kSeed = 0x4141F00Du;

uint32_t gState[kN];
int gPosition = 0;  // 0: not seeded yet
std::atomic<xev::RandMode> gMode{xev::RandMode::Unknown};

// The compile and look-ahead threads run init code (which may draw) while the render thread
// draws; a draw is a few dozen instructions, so a spin lock keeps the state whole without
// a system call or an allocation on the render thread.
std::atomic_flag gLock = ATOMIC_FLAG_INIT;

struct SpinGuard {
    SpinGuard() noexcept {
        while (gLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinGuard() { gLock.clear(std::memory_order_release); }
};

void seed() noexcept {
    gState[0] = kSeed;
    for (int i = 1; i < kN; ++i) {
        gState[i] =
            1812433253u * (gState[i - 1] ^ (gState[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
}

void twist() noexcept {
    constexpr uint32_t kUpper = 0x80000000u;
    constexpr uint32_t kLower = 0x7FFFFFFFu;
    constexpr uint32_t kMatrix = 0x9908B0DFu;
    for (int i = 0; i < kN; ++i) {
        const uint32_t y = (gState[i] & kUpper) | (gState[(i + 1) % kN] & kLower);
        gState[i] = gState[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
}

}  // namespace

uint32_t xev_genrand_int32() noexcept {
    SpinGuard guard;
    uint32_t y;
    if (gPosition == 0 || gPosition >= kN) {
        if (gPosition == 0) seed();
        twist();
        y = gState[0];
        gPosition = 1;
    } else {
        y = gState[gPosition++];
    }
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

double xev_rand_double(double limit) noexcept {
    double m = std::floor(limit);
    if (!(m >= 1.0)) m = 1.0;
    const uint32_t u = xev_genrand_int32();
    if (xev::randMode() == xev::RandMode::Modulo) {
        const uint32_t divisor = static_cast<uint32_t>(static_cast<uint64_t>(xev::trunc64(m)));
        // A limit whose low 32 bits are zero has no remainder to take.
        return divisor == 0 ? 0.0 : static_cast<double>(u % divisor);
    }
    return m * (1.0 / 4294967296.0 + 1.0 / 18446744073709551616.0) * static_cast<double>(u);
}

void xev_tree_reset_rand() noexcept {
    SpinGuard guard;
    gPosition = 0;
}
void xev_bytecode_reset_rand() noexcept {
    SpinGuard guard;
    gPosition = 0;
}

namespace xev {

void setRandMode(RandMode mode) noexcept { gMode = mode; }

RandMode randMode() noexcept {
    if (gMode == RandMode::Unknown) {
        const char* env = std::getenv("MILKDROP_EEL_RAND_MODE");
        gMode = (env && std::strcmp(env, "modulo") == 0) ? RandMode::Modulo : RandMode::Scaled;
    }
    return gMode;
}

}  // namespace xev
