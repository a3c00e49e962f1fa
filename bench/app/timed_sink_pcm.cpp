// An ALSA output (external "ioplug" PCM) that discards what it is given and keeps time as a
// sound card does: its hardware pointer moves a whole period at a time on the monotonic
// clock from the moment the stream starts, and a period that falls due before the player
// has written it all is a dropout (the stream stops with an underrun, as a card's does).
// ALSA's own null PCM has no clock at all, so a player that keeps no time of its own plays
// a track into it in a burst; this one takes the same audio at the same pace from every
// player, with the same buffer, since the sizes are fixed here rather than negotiated.
// Playback only, 48 kHz stereo, 32-bit integer or float samples, interleaved, written or
// mapped: ALSA's conversion plugins (`plug`, `linear`, `rate`, `route`) write their slave
// through its mapped buffer, so a player may stand behind "plug:" and leave the conversion
// to ALSA rather than make this format itself.
//
// ALSA configuration (the benchmark writes it, in a private $HOME/.asoundrc):
//   pcm_type.vorlind_timed_sink { lib "<this library>" }
//   pcm.!default { type vorlind_timed_sink stats "<file>" period 2048 periods 3 }
// The stats file holds a TimedSinkStats (bench/app/timed_sink_stats.h); it must exist
// and be at least that large. Besides the frames and dropouts it stamps when the first and
// the last frame that is not silence are played, by the sink's own clock.
//
// Threads: ALSA calls it on the player's threads, one at a time for a stream.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bench/app/timed_sink_stats.h"

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;

uint64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

struct Sink {
    snd_pcm_ioplug_t io{};
    TimedSinkStats* stats = nullptr;
    int timer = -1;
    unsigned period = 2048;
    unsigned periods = 3;
    // Since the last prepare: the frames written, and the clock's start (0: not started).
    uint64_t written = 0;
    uint64_t startedNs = 0;
    bool stopped = false;      // the clock ran dry; the stream waits for a prepare
    bool dropoutOpen = false;  // the last dropout has not been followed by a start yet
    // Frames since the last prepare that are not silence and were written before the clock
    // started, whose play times the start settles: the first and the last such (-1: none).
    int64_t pendingFirstAudible = -1;
    int64_t pendingLastAudible = -1;
};

Sink* sinkOf(snd_pcm_ioplug_t* io) { return static_cast<Sink*>(io->private_data); }

// Frames the clock has taken since the start: whole periods.
uint64_t consumed(const Sink* s) {
    if (s->startedNs == 0) return 0;
    const uint64_t frames = (nowNs() - s->startedNs) * kRate / 1000000000ull;
    return frames - frames % s->period;
}

void armTimer(Sink* s, bool periodic) {
    itimerspec spec{};
    if (periodic) {
        const long ns = static_cast<long>(1000000000ull * s->period / kRate);
        spec.it_interval.tv_sec = ns / 1000000000l;
        spec.it_interval.tv_nsec = ns % 1000000000l;
        spec.it_value = spec.it_interval;
    } else {
        spec.it_value.tv_nsec = 1;  // readable at once: a stream that is not running never waits
    }
    timerfd_settime(s->timer, 0, &spec, nullptr);
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    if (io->state == SND_PCM_STATE_DRAINING || s->stopped) {
        // Draining: the clock plays out what is there and then rests at its end.
        const uint64_t at = s->startedNs == 0 ? s->written : std::min(consumed(s), s->written);
        return static_cast<snd_pcm_sframes_t>(at % io->buffer_size);
    }
    const uint64_t at = consumed(s);
    if (io->state == SND_PCM_STATE_RUNNING && at > s->written) {
        // The card played what it was given and then fell silent.
        s->stats->lastDropoutNs = s->startedNs + s->written * 1000000000ull / kRate;
        ++s->stats->dropouts;
        s->dropoutOpen = true;
        s->stopped = true;
        return -EPIPE;
    }
    return static_cast<snd_pcm_sframes_t>(at % io->buffer_size);
}

// The first and last frame of `size` interleaved 32-bit frames at `area` + `offset` that is not
// silence (a sample other than zero, of either sign): [first, last], or first = -1.
void audibleSpan(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset,
                 snd_pcm_uframes_t size, int64_t& first, int64_t& last) {
    first = last = -1;
    const auto* base = static_cast<const uint8_t*>(area->addr) + area->first / 8;
    const std::size_t frameBytes = area->step / 8;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        const uint8_t* frame = base + (offset + i) * frameBytes;
        bool audible = false;
        for (unsigned c = 0; c < kChannels && !audible; ++c) {
            uint32_t bits = 0;
            std::memcpy(&bits, frame + 4 * c, 4);
            audible = (bits & 0x7fffffffu) != 0;
        }
        if (!audible) continue;
        if (first < 0) first = static_cast<int64_t>(i);
        last = static_cast<int64_t>(i);
    }
}

uint64_t playTimeNs(const Sink* s, uint64_t frame) {
    return s->startedNs + frame * 1000000000ull / kRate;
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Sink* s = sinkOf(io);
    int64_t first = -1;
    int64_t last = -1;
    audibleSpan(&areas[0], offset, size, first, last);
    if (first >= 0) {
        const uint64_t at = s->written;
        if (s->startedNs != 0) {
            if (s->stats->firstAudibleNs == 0)
                s->stats->firstAudibleNs = playTimeNs(s, at + static_cast<uint64_t>(first));
            s->stats->lastAudibleNs = playTimeNs(s, at + static_cast<uint64_t>(last));
        } else {
            if (s->pendingFirstAudible < 0)
                s->pendingFirstAudible = static_cast<int64_t>(at) + first;
            s->pendingLastAudible = static_cast<int64_t>(at) + last;
        }
    }
    s->written += size;
    s->stats->framesWritten += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int prepare(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    // Whatever was written and not played is dropped, as a card's buffer is on a prepare.
    s->written = 0;
    s->startedNs = 0;
    s->stopped = false;
    s->pendingFirstAudible = s->pendingLastAudible = -1;
    armTimer(s, false);
    return 0;
}

int start(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    s->startedNs = nowNs();
    s->stopped = false;
    ++s->stats->starts;
    if (s->pendingFirstAudible >= 0) {
        if (s->stats->firstAudibleNs == 0)
            s->stats->firstAudibleNs = playTimeNs(s, static_cast<uint64_t>(s->pendingFirstAudible));
        s->stats->lastAudibleNs = playTimeNs(s, static_cast<uint64_t>(s->pendingLastAudible));
        s->pendingFirstAudible = s->pendingLastAudible = -1;
    }
    if (s->dropoutOpen) {
        // Silent from the moment the card ran dry until this start.
        ++s->stats->recovered;
        if (s->startedNs > s->stats->lastDropoutNs)
            s->stats->gapFrames += (s->startedNs - s->stats->lastDropoutNs) * kRate / 1000000000ull;
        s->dropoutOpen = false;
    }
    armTimer(s, true);
    return 0;
}

// Plays out what was written, in real time, and returns once the clock has taken it all
// (whether or not the player asked for a non-blocking stream, as that is at most a buffer).
int drain(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    if (s->stopped) return 0;
    if (s->startedNs == 0) start(io);  // a stream drained before it filled starts now
    const uint64_t periodsDue = (s->written + s->period - 1) / s->period;
    const uint64_t doneNs = s->startedNs + periodsDue * s->period * 1000000000ull / kRate;
    timespec until{};
    until.tv_sec = static_cast<time_t>(doneNs / 1000000000ull);
    until.tv_nsec = static_cast<long>(doneNs % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    return 0;
}

int stop(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    s->startedNs = 0;
    armTimer(s, false);
    return 0;
}

int pollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                unsigned short* revents) {
    Sink* s = sinkOf(io);
    uint64_t expirations = 0;
    while (::read(s->timer, &expirations, sizeof expirations) > 0) {
    }
    *revents = 0;
    if (nfds > 0 && (pfd[0].revents & POLLIN) != 0) *revents = POLLOUT;
    if (io->state != SND_PCM_STATE_RUNNING && io->state != SND_PCM_STATE_DRAINING) {
        armTimer(s, false);
    }
    return 0;
}

int hwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    Sink* s = sinkOf(io);
    s->stats->periodFrames = static_cast<uint32_t>(io->period_size);
    s->stats->bufferFrames = static_cast<uint32_t>(io->buffer_size);
    s->stats->format = static_cast<uint32_t>(io->format);
    return 0;
}

int close(snd_pcm_ioplug_t* io) {
    Sink* s = sinkOf(io);
    if (s->stats != nullptr) ::munmap(s->stats, sizeof(TimedSinkStats));
    if (s->timer >= 0) ::close(s->timer);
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
    c.drain = drain;
    c.hw_params = hwParams;
    c.poll_revents = pollRevents;
    return c;
}();

int setConstraints(Sink* s) {
    snd_pcm_ioplug_t* io = &s->io;
    // Mapped access costs nothing more here: ioplug keeps the buffer and hands each committed
    // stretch of it to transfer, as it hands a write.
    const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    const unsigned int format[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, format);
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, kChannels, kChannels);
    }
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate);
    // One period size and one count for every player: the same buffer whatever each asks.
    if (err >= 0) {
        err =
            snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, s->periods, s->periods);
    }
    // Both formats are four bytes a sample, so that one size in bytes is one in frames.
    if (err >= 0) {
        const unsigned int periodBytes[] = {s->period * kChannels * 4};
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 1, periodBytes);
    }
    return err;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vorlind_timed_sink) {
    (void)root;
    std::string statsPath;
    long period = 2048;
    long periods = 3;
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        const char* value = nullptr;
        if (std::strcmp(id, "stats") == 0 && snd_config_get_string(entry, &value) >= 0) {
            statsPath = value;
        } else if (std::strcmp(id, "period") == 0) {
            snd_config_get_integer(entry, &period);
        } else if (std::strcmp(id, "periods") == 0) {
            snd_config_get_integer(entry, &periods);
        }
    }
    if (stream != SND_PCM_STREAM_PLAYBACK || statsPath.empty() || period < 32 || period > 65536 ||
        periods < 2 || periods > 64) {
        return -EINVAL;
    }
    auto* s = new (std::nothrow) Sink;
    if (s == nullptr) return -ENOMEM;
    s->period = static_cast<unsigned>(period);
    s->periods = static_cast<unsigned>(periods);
    const int fd = ::open(statsPath.c_str(), O_RDWR | O_CLOEXEC);
    void* mapped =
        fd >= 0 ? ::mmap(nullptr, sizeof(TimedSinkStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
    if (fd >= 0) ::close(fd);
    s->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (mapped == MAP_FAILED || s->timer < 0) {
        if (mapped != MAP_FAILED) ::munmap(mapped, sizeof(TimedSinkStats));
        if (s->timer >= 0) ::close(s->timer);
        delete s;
        return -ENOENT;
    }
    s->stats = static_cast<TimedSinkStats*>(mapped);
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "Vorlind benchmark timed sink";
    s->io.callback = &kCallbacks;
    s->io.private_data = s;
    s->io.poll_fd = s->timer;
    s->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    if (err < 0) {
        close(&s->io);
        return err;
    }
    err = setConstraints(s);
    if (err < 0) {
        snd_pcm_ioplug_delete(&s->io);
        return err;
    }
    armTimer(s, false);
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vorlind_timed_sink)

}  // extern "C"
