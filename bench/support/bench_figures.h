#pragma once

// Shared by the benchmarks that compare two sides run in turn: the median of a series, the
// value of a command-line flag, and a main that runs the registered benchmarks and then
// prints the closing lines the benchmarks gathered (the lines scripts/bench.sh reads its
// table from).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vbench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// What follows `key` in a command-line argument ("--frames=" in "--frames=240"), null when
// the argument is another.
inline const char* flagValue(const std::string& arg, const char* key) {
    const std::size_t n = std::char_traits<char>::length(key);
    return arg.compare(0, n, key) == 0 ? arg.c_str() + n : nullptr;
}

// The closing lines, gathered while the benchmarks run (their thread only).
inline std::vector<std::string>& summary() {
    static std::vector<std::string> lines;
    return lines;
}

inline int runThenSummarize(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& line : summary()) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace vbench
