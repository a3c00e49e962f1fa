#pragma once

#include <cstdint>

namespace ovra {

// Longest wait in the socket that an arrival stamp is believed for. A longer one means the
// system clock was stepped forward between arrival and read.
constexpr int64_t kMaxSocketWaitNs = 2'000'000'000;

// When a datagram arrived, on the steady clock. The kernel stamps arrivals on the system
// clock; the time the datagram waited in the socket (read time minus stamp, both on the
// system clock) is taken back from the steady read time, so that how late the receive
// thread was scheduled does not enter the clock recovery. Without a stamp, or when the
// wait is negative or implausibly long (the system clock was stepped between arrival and
// read), the read time stands.
constexpr int64_t steady_arrival_ns(int64_t readSteadyNs, int64_t readSystemNs,
                                    int64_t kernelSystemNs) {
    if (kernelSystemNs <= 0) return readSteadyNs;
    const int64_t waited = readSystemNs - kernelSystemNs;
    if (waited < 0 || waited > kMaxSocketWaitNs) return readSteadyNs;
    return readSteadyNs - waited;
}

}  // namespace ovra
