/*
 * Holds the mixer stream, the real-time mixer and the back end behind one lock, and swaps them in
 * and out. Pointers change hands under the lock, while objects are unlinked, stopped and released
 * outside it. After install and setBackend, connectRealtime and attachMixer make the two ties to
 * the back end.
 */
#include "engine/output_chain/output_chain.h"

namespace player {

OutputChain::Installed OutputChain::install(std::shared_ptr<Mixer> mixer,
                                            std::unique_ptr<BiquadEQ> eq) {
    auto realtime = std::make_unique<Realtime>();
    realtime->addInput(mixer);
    if (eq) realtime->setEqualizer(std::move(eq));
    Installed installed;
    // Taken before the move below empties the local pointer.
    installed.realtime = realtime.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        installed.oldRealtime = std::exchange(realtime_, std::move(realtime));
        installed.oldMixer = std::exchange(mixer_, mixer);
    }
    // Installing the same stream again keeps its tie to the back end.
    if (installed.oldMixer && installed.oldMixer != mixer) link(*installed.oldMixer, nullptr);
    return installed;
}

std::shared_ptr<OutputChain::Mixer> OutputChain::mixer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mixer_;
}

OutputChain::Backend* OutputChain::backend() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backend_.get();
}

std::shared_ptr<OutputChain::Mixer> OutputChain::setMixer(std::shared_ptr<Mixer> mixer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(mixer_, std::move(mixer));
}

std::unique_ptr<OutputChain::Realtime> OutputChain::takeRealtime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(realtime_);
}

std::unique_ptr<OutputChain::Backend> OutputChain::setBackend(std::unique_ptr<Backend> backend) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(backend_, std::move(backend));
}

bool OutputChain::connectRealtime() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is held through the connection, so neither object can be replaced meanwhile.
    return realtime_ && backend_ && realtime_->connectOutput(*backend_);
}

void OutputChain::attachMixer() {
    std::shared_ptr<Mixer> mixer;
    Backend* backend = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer = mixer_;
        // The raw pointer outlives the lock only because replacing the back end is left to the
        // owner's thread, which also makes this call.
        backend = backend_.get();
    }
    if (mixer && backend) attach(*mixer, *backend);
}

void OutputChain::detachMixer() {
    if (std::shared_ptr<Mixer> m = mixer()) link(*m, nullptr);
}

void OutputChain::shutDown() {
    std::shared_ptr<Mixer> mixer;
    std::unique_ptr<Realtime> realtime;
    std::unique_ptr<Backend> backend;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying the members first means other threads find nothing from here on, and a second
        // call does nothing.
        mixer = std::move(mixer_);
        realtime = std::move(realtime_);
        backend = std::move(backend_);
    }
    // The back end stops before anything it renders from is touched. The stream is then untied, so
    // its own stop can't reach the back end.
    if (backend) backend->stop();
    if (mixer) {
        link(*mixer, nullptr);
        mixer->stop();
    }
    // The real-time mixer goes before the stream that is its input, and the back end goes last.
    realtime.reset();
    mixer.reset();
    backend.reset();
}

}  // namespace player
