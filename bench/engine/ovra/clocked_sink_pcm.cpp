// An ALSA output (external "ioplug" PCM) whose hardware clock is the benchmark's: the peer's
// client plays into it as into a sound card, and the benchmark takes what it played off a
// shared ring at its own clock, block by block, frame-numbered on the same clock as the
// engine's virtual devices. Only 48 kHz 16-bit stereo interleaved playback.
//
// ALSA configuration (the benchmark writes it):
//   pcm_type.vorlind_clocked_sink { lib "<this library>" }
//   pcm.bench0 { type vorlind_clocked_sink ring "<file>" wake "<fifo>" }
// The ring file holds a ClockedSinkRing (bench/engine/ovra/clocked_sink_ring.h); the
// benchmark writes one byte into the fifo whenever it has taken a block, which wakes a
// client waiting for room.
//
// Threads: ALSA calls it on the client's threads; the ring's counters are atomics shared
// with the benchmark process.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "bench/engine/ovra/clocked_sink_ring.h"

namespace {

struct Sink {
    snd_pcm_ioplug_t io{};
    ClockedSinkRing* ring = nullptr;
    int wake = -1;
    // The ring's consumed count when the stream was last prepared: hardware positions count
    // from there.
    uint64_t base = 0;
};

Sink* sinkOf(snd_pcm_ioplug_t* io) { return static_cast<Sink*>(io->private_data); }

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    const uint64_t consumed = s->ring->consumed.load(std::memory_order_acquire);
    const uint64_t written = s->ring->written.load(std::memory_order_acquire);
    // The clock ran past what was written: the card has run dry.
    if (io->state == SND_PCM_STATE_RUNNING && consumed > written) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>((consumed - s->base) % io->buffer_size);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Sink* s = sinkOf(io);
    const auto* frames = static_cast<const int16_t*>(areas[0].addr) + offset * 2;
    uint64_t at = s->ring->written.load(std::memory_order_relaxed);
    for (snd_pcm_uframes_t i = 0; i < size; ++i, ++at) {
        const std::size_t slot = static_cast<std::size_t>(at % ClockedSinkRing::kFrames);
        s->ring->samples[2 * slot] = frames[2 * i];
        s->ring->samples[2 * slot + 1] = frames[2 * i + 1];
    }
    s->ring->written.store(at, std::memory_order_release);
    return static_cast<snd_pcm_sframes_t>(size);
}

int prepare(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    // Whatever was written and not played is dropped, as a card's buffer is on a prepare.
    const uint64_t consumed = s->ring->consumed.load(std::memory_order_acquire);
    s->ring->written.store(consumed, std::memory_order_release);
    s->ring->prepares.fetch_add(1, std::memory_order_relaxed);
    s->base = consumed;
    return 0;
}

int start(snd_pcm_ioplug_t* io) {
    sinkOf(io)->ring->running.store(1, std::memory_order_release);
    return 0;
}

int stop(snd_pcm_ioplug_t* io) {
    sinkOf(io)->ring->running.store(0, std::memory_order_release);
    return 0;
}

int pollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                unsigned short* revents) {
    Sink* s = sinkOf(io);
    char drained[64];
    while (::read(s->wake, drained, sizeof drained) > 0) {
    }
    *revents = 0;
    if (nfds > 0 && (pfd[0].revents & POLLIN) != 0) *revents = POLLOUT;
    return 0;
}

int close(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    if (s->ring != nullptr) ::munmap(s->ring, sizeof(ClockedSinkRing));
    if (s->wake >= 0) ::close(s->wake);
    delete s;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = start;
    c.stop = stop;
    c.pointer = pointer;
    c.transfer = transfer;
    c.close = close;
    c.prepare = prepare;
    c.poll_revents = pollRevents;
    return c;
}();

int setConstraints(snd_pcm_ioplug_t* io) {
    const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2);
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, ClockedSinkRing::kRate,
                                              ClockedSinkRing::kRate);
    }
    // Up to a quarter of the ring, so that the benchmark never reads a slot being written.
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 4 * 256,
                                              4 * ClockedSinkRing::kFrames / 4);
    }
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    return err;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vorlind_clocked_sink) {
    (void)root;
    std::string ringPath;
    std::string wakePath;
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        const char* value = nullptr;
        if (std::strcmp(id, "ring") == 0 && snd_config_get_string(entry, &value) >= 0) {
            ringPath = value;
        } else if (std::strcmp(id, "wake") == 0 && snd_config_get_string(entry, &value) >= 0) {
            wakePath = value;
        }
    }
    if (stream != SND_PCM_STREAM_PLAYBACK || ringPath.empty() || wakePath.empty()) return -EINVAL;
    auto* s = new (std::nothrow) Sink;
    if (s == nullptr) return -ENOMEM;
    const int fd = ::open(ringPath.c_str(), O_RDWR | O_CLOEXEC);
    void* mapped = fd >= 0 ? ::mmap(nullptr, sizeof(ClockedSinkRing), PROT_READ | PROT_WRITE,
                                    MAP_SHARED, fd, 0)
                           : MAP_FAILED;
    if (fd >= 0) ::close(fd);
    s->wake = ::open(wakePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (mapped == MAP_FAILED || s->wake < 0) {
        if (mapped != MAP_FAILED) ::munmap(mapped, sizeof(ClockedSinkRing));
        if (s->wake >= 0) ::close(s->wake);
        delete s;
        return -ENOENT;
    }
    s->ring = static_cast<ClockedSinkRing*>(mapped);
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "Vorlind benchmark clocked sink";
    s->io.callback = &kCallbacks;
    s->io.private_data = s;
    s->io.poll_fd = s->wake;
    s->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        ::munmap(mapped, sizeof(ClockedSinkRing));
        ::close(s->wake);
        delete s;
        return err;
    }
    err = setConstraints(&s->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&s->io);
        return err;
    }
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vorlind_clocked_sink)

}  // extern "C"
