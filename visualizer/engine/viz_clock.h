#pragma once

namespace visualizer {

// Seconds of the monotonic clock since the visualizer's clock origin, fixed at the first
// reading in the process. Any thread.
double currentTimeSec();

}  // namespace visualizer
