#pragma once

// The benchmark's end of a clocked ALSA sink (clocked_sink_pcm.cpp): the ring file mapped
// here, and the wake fifo the benchmark writes a byte into whenever it has taken a block.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine/ovra/clocked_sink_ring.h"

struct ClockedSinkFiles {
    std::string ringPath, wakePath;
    ClockedSinkRing* ring = nullptr;
    int wake = -1;

    bool open(const std::string& ringFile, const std::string& wakeFile) {
        ringPath = ringFile;
        wakePath = wakeFile;
        const int fd = ::open(ringPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, sizeof(ClockedSinkRing)) != 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        void* mapped =
            ::mmap(nullptr, sizeof(ClockedSinkRing), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped == MAP_FAILED) return false;
        ring = new (mapped) ClockedSinkRing;
        // Read and write ends in one: never blocks, and the client may open its end later.
        if (::mkfifo(wakePath.c_str(), 0600) != 0) return false;
        wake = ::open(wakePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return wake >= 0;
    }
    // The client may write the frames up to `consumed` again (a block was taken).
    void tick(uint64_t consumed) {
        ring->consumed.store(consumed, std::memory_order_release);
        const char byte = 1;
        (void)!::write(wake, &byte, 1);
    }
    ClockedSinkFiles() = default;
    ClockedSinkFiles(const ClockedSinkFiles&) = delete;
    ClockedSinkFiles& operator=(const ClockedSinkFiles&) = delete;
    ~ClockedSinkFiles() {
        if (ring != nullptr) ::munmap(ring, sizeof(ClockedSinkRing));
        if (wake >= 0) ::close(wake);
    }
};

// The ALSA configuration that names each sink's PCM (clients find it through
// ALSA_CONFIG_PATH), the plugin loaded from `module`.
inline bool writeClockedSinkAlsaConf(
    const std::string& file, const std::string& module,
    const std::vector<std::pair<std::string, const ClockedSinkFiles*>>& pcms) {
    std::string text = "pcm_type.vorlind_clocked_sink { lib \"" + module + "\" }\n";
    for (const auto& [name, sink] : pcms)
        text += "pcm." + name + " { type vorlind_clocked_sink ring \"" + sink->ringPath +
                "\" wake \"" + sink->wakePath + "\" }\n";
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}
