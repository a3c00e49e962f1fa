#include "engine/bridge/mesh_tap.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/bridge/bridge_rules.h"
#include "engine/bridge/resampler_priming.h"
#include "engine/ovra/live_sender.h"

namespace player {

struct MeshTap::Pipeline {
    ovra::LiveSender* sender = nullptr;
    std::unique_ptr<SoxrResampler> resampler;  // none: pass-through
    float ratio = 1.0f;
    std::vector<float> stereo;    // one run downmixed
    std::vector<double> in;       // one run for the resampler
    std::vector<double> out;      // its output
    std::vector<float> outFloat;  // that output as floats
    std::size_t skipFrames = 0;   // primed silence still to come out of the resampler
    int inRate = MeshTap::kWireRate;
    double exactRatio = 1.0;  // wire frames per mixer frame
    // Frames given to the resampler and frames kept of its output, since it was primed:
    // the kept frame j is the input frame j / exactRatio.
    std::uint64_t framesIn = 0, framesOut = 0;
    Pipeline* next = nullptr;  // on the retired list
};

MeshTap::MeshTap() { install(std::make_unique<Pipeline>()); }

MeshTap::~MeshTap() {
    delete current_.exchange(nullptr, std::memory_order_acq_rel);
    freeRetired();
}

float MeshTap::ratio() const { return installed_ ? installed_->ratio : 1.0f; }

std::unique_ptr<MeshTap::Pipeline> MeshTap::build(ovra::LiveSender* sender, int rate,
                                                  bool* failed) {
    auto next = std::make_unique<Pipeline>();
    next->sender = sender;
    next->stereo.assign(2 * kRunFrames, 0.0f);
    if (rate > 0 && rate != kWireRate) {
        auto resampler = std::make_unique<SoxrResampler>(0);
        if (resampler->configure(static_cast<uint32_t>(rate), 2, kWireRate, 2, 16)) {
            next->ratio = resampler->getRatio();
            next->inRate = rate;
            next->exactRatio = static_cast<double>(kWireRate) / rate;
            next->resampler = std::move(resampler);
            const std::size_t capacity =
                static_cast<std::size_t>(next->ratio * static_cast<float>(kRunFrames)) + 64;
            next->in.assign(2 * kRunFrames, 0.0);
            next->out.assign(2 * capacity, 0.0);
            next->outFloat.assign(2 * capacity, 0.0f);
            // A second of silence in the tap's own runs brings soxr's buffers to the size
            // steady play needs.
            next->skipFrames =
                primeWithSilence(*next->resampler, static_cast<uint32_t>(rate), kWireRate,
                                 static_cast<std::size_t>(rate), kRunFrames);
        } else if (failed) {
            *failed = true;
        }
    }
    return next;
}

void MeshTap::setSender(ovra::LiveSender* sender) {
    if (sender == sender_) return;
    sender_ = sender;
    install(build(sender, rate_, nullptr));
}

MeshTap::RateResult MeshTap::setInputRate(int rate) {
    if (rate <= 0 || rate == rate_) return RateResult::Unchanged;
    rate_ = rate;
    bool failed = false;
    install(build(sender_, rate, &failed));
    if (failed) return RateResult::Failed;
    return rate == kWireRate ? RateResult::PassThrough : RateResult::Resampling;
}

void MeshTap::install(std::unique_ptr<Pipeline> next) {
    Pipeline* previous = installed_;
    installed_ = next.get();
    Pipeline* old = current_.exchange(next.release(), std::memory_order_acq_rel);
    if (old) {
        delete old;  // the tap thread did not hold it
    } else if (previous) {
        // The tap thread holds `previous` for the rest of one push; it comes back on the
        // retired list. Wait for it so that what it points at may go.
        for (;;) {
            bool found = false;
            for (Pipeline* p = retired_.load(std::memory_order_acquire); p; p = p->next)
                if (p == previous) found = true;
            if (found) break;
            std::this_thread::yield();
        }
    }
    freeRetired();
}

void MeshTap::freeRetired() {
    Pipeline* p = retired_.exchange(nullptr, std::memory_order_acq_rel);
    while (p) {
        Pipeline* next = p->next;
        delete p;
        p = next;
    }
}

void MeshTap::pushRun(Pipeline& p, const float* stereo, std::size_t samples,
                      std::int64_t heardNs) noexcept {
    const float* out = stereo;
    std::size_t n = samples;
    if (p.resampler) {
        const std::size_t frames = samples / 2;
        for (std::size_t i = 0; i < samples; ++i) p.in[i] = stereo[i];
        const std::size_t capacity = p.out.size() / 2;
        const std::size_t produced =
            p.resampler->processDouble(p.in.data(), frames, p.out.data(), capacity);
        const std::size_t skipped = std::min(p.skipFrames, produced);
        p.skipFrames -= skipped;
        const std::size_t kept = 2 * (produced - skipped);
        const double* from = p.out.data() + 2 * skipped;
        for (std::size_t i = 0; i < kept; ++i) p.outFloat[i] = static_cast<float>(from[i]);
        out = p.outFloat.data();
        n = kept;
        // The first frame kept is an input frame from before or after this run's first.
        if (heardNs > 0) {
            const double behind =
                static_cast<double>(p.framesOut) / p.exactRatio - static_cast<double>(p.framesIn);
            heardNs += static_cast<std::int64_t>(behind * 1e9 / p.inRate);
        }
        p.framesIn += frames;
        p.framesOut += kept / 2;
    }
    for (std::size_t done = 0; done < n; done += 2 * kRunFrames) {
        const std::int64_t at =
            heardNs > 0
                ? heardNs + static_cast<std::int64_t>((done / 2) * 1000000000ull / kWireRate)
                : 0;
        p.sender->pushAudio(out + done, std::min(2 * kRunFrames, n - done), at);
    }
}

namespace {
// When the frame `frames` after one heard at heardNs is heard, at the mixer's rate.
std::int64_t heardAfterFrames(std::int64_t heardNs, std::size_t frames, int rate) {
    return heardNs > 0 && rate > 0
               ? heardNs +
                     static_cast<std::int64_t>(frames * 1000000000ull / static_cast<unsigned>(rate))
               : 0;
}
}  // namespace

void MeshTap::push(const float* samples, std::size_t count, int channels,
                   std::int64_t heardNs) noexcept {
    if (channels != channelsSeen_.load(std::memory_order_relaxed))
        channelsSeen_.store(channels, std::memory_order_relaxed);
    Pipeline* p = current_.exchange(nullptr, std::memory_order_acq_rel);
    if (!p) return;  // another push holds it (never in a single tap thread)
    if (p->sender && samples && count > 0) {
        const bool verbatim = channels < 3 || count % static_cast<std::size_t>(channels) != 0;
        if (verbatim) {
            // Stereo (or a block that does not split into frames) goes on as it is, in runs
            // the resampler takes.
            const std::size_t run = 2 * kRunFrames;
            const std::size_t c = static_cast<std::size_t>(std::max(1, channels));
            for (std::size_t done = 0; done < count; done += run) {
                std::size_t n = std::min(run, count - done);
                if (p->resampler) n -= n % 2;
                if (n == 0) break;
                pushRun(*p, samples + done, n, heardAfterFrames(heardNs, done / c, p->inRate));
            }
        } else {
            const std::size_t c = static_cast<std::size_t>(channels);
            const std::size_t frames = count / c;
            for (std::size_t done = 0; done < frames; done += kRunFrames) {
                const std::size_t n = std::min(kRunFrames, frames - done);
                downmixToStereo(samples + done * c, n, channels, p->stereo.data());
                pushRun(*p, p->stereo.data(), 2 * n, heardAfterFrames(heardNs, done, p->inRate));
            }
        }
    }
    Pipeline* expected = nullptr;
    if (!current_.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) {
        // Replaced while in use: hand it back for freeing.
        Pipeline* head = retired_.load(std::memory_order_relaxed);
        do {
            p->next = head;
        } while (!retired_.compare_exchange_weak(head, p, std::memory_order_release,
                                                 std::memory_order_relaxed));
    }
}

}  // namespace player
