/*
 * Carries the session's mixer output to the live sender and keeps the stream metadata up to date
 * beside it. The first destination creates and starts the sender, and only then is the tap
 * installed that feeds samples through the resampling stage. Stopping goes the other way: the
 * session's tap is removed first, then the sender is detached, stopped and freed. Metadata is kept
 * even while there is no sender, so a new one can be given the current track at once.
 */
#include "engine/bridge/bridge_rules.h"
#include "engine/bridge/quorvane_bridge.h"
#include "engine/foundation/logger.h"
#include "engine/ovra/live_sender.h"

namespace player {

namespace {
constexpr const char* kTag = "QuorvaneBridge";
}

// Takes effect at the next onStartSendingTo; a sender already running is not touched. An empty
// host means no mirror.
void QuorvaneBridge::setSendMirror(const std::string& host, int port) {
    mirrorHost_ = host;
    mirrorPort_ = port;
}

// Returns true at once when a sender exists. A new one is stored only after it was configured, so
// a failure leaves sender_ null.
bool QuorvaneBridge::createSender() {
    if (sender_) return true;
    auto sender = std::make_unique<ovra::LiveSender>();
    ovra::LiveSender::Config config;
    config.sampleRate = MeshTap::kWireRate;
    config.channels = MeshTap::kWireChannels;
    config.periodFrames = 1024;
    config.maxPacketSize = 1500;
    config.format = ovra::SampleFormat::F32;
    if (!sender->configure(config)) {
        logError(kTag, "Failed to configure LiveSender");
        return false;
    }
    sender_ = std::move(sender);
    // Metadata and input rate are in place before the tap gets the sender, so the first samples
    // forwarded already meet the right rate.
    publishMetadataToSender();
    setTapInputRate(session_ ? session_->getMixerSampleRate() : MeshTap::kWireRate);
    tap_.setSender(sender_.get());
    return true;
}

// Does nothing without a sender, so it can follow a failed start as well as a normal stop.
void QuorvaneBridge::destroySender() {
    if (!sender_) return;
    // Returns once the tap thread no longer holds the sender.
    tap_.setSender(nullptr);
    sender_->stop();
    sender_.reset();
}

void QuorvaneBridge::installNetworkTap() {
    if (!session_) return;
    // The function holds a raw this, so the session must be given an empty tap before the bridge
    // goes away.
    session_->setNetworkTap([this](const float* samples, std::size_t count, std::int64_t heardNs) {
        pushTapSamples(samples, count, heardNs);
    });
}

void QuorvaneBridge::onStartSendingTo(const std::string& host, int port) {
    logInfo(kTag, "Start sending audio to %s:%d", host.c_str(), port);
    if (!createSender()) return;
    sender_->addDestination(host, port);
    if (!mirrorHost_.empty()) sender_->addDestination(mirrorHost_, mirrorPort_);
    // Called once for each destination: later calls add theirs to the running sender. A sender
    // that fails to start is destroyed, so that the next call begins with a new one.
    if (!sender_->isRunning()) {
        if (sender_->start()) {
            installNetworkTap();
        } else {
            logError(kTag, "Failed to start LiveSender");
            destroySender();
        }
    }
}

void QuorvaneBridge::onStopSendingTo(const std::string& host, int port) {
    logInfo(kTag, "Stop sending audio to %s:%d", host.c_str(), port);
    // Removing the last destination leaves the sender and the tap running; onStopSending ends
    // them.
    if (sender_) sender_->removeDestination(host, port);
}

void QuorvaneBridge::onStopSending() {
    logInfo(kTag, "Stop sending audio");
    if (session_ && session_->localOutputMuted()) session_->setLocalOutputMuted(false);
    {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        // An empty set counts as this node playing for itself, as getSpeakers reads it.
        sinks_.clear();
    }
    if (session_) session_->setNetworkTap({});
    destroySender();
}

void QuorvaneBridge::onSessionMixerRateChanged(std::uint32_t rate) {
    onLoop([this, rate] { setTapInputRate(static_cast<int>(rate)); });
}

void QuorvaneBridge::setTapInputRate(int rate) {
    switch (tap_.setInputRate(rate)) {
        case MeshTap::RateResult::Unchanged:
            break;
        case MeshTap::RateResult::PassThrough:
            logInfo(kTag, "ovra tap: pass-through at %d Hz (matches wire rate)",
                    MeshTap::kWireRate);
            break;
        case MeshTap::RateResult::Resampling:
            logInfo(kTag, "ovra tap resampler primed: %d → %d Hz (ratio %.4f)", rate,
                    MeshTap::kWireRate, static_cast<double>(tap_.ratio()));
            break;
        case MeshTap::RateResult::Failed:
            logError(kTag, "Failed to configure ovra tap resampler %d → %d Hz", rate,
                     MeshTap::kWireRate);
            break;
    }
}

void QuorvaneBridge::pushTapSamples(const float* samples, std::size_t count,
                                    std::int64_t heardNs) noexcept {
    // Without a session the samples are taken as stereo.
    tap_.push(samples, count, session_ ? session_->getMixerChannels() : 2, heardNs);
}

// The tap thread must not log; the loop names the channel handling once it changes.
void QuorvaneBridge::reportTapChannels() {
    const int c = tap_.channelsSeen();
    // A count of 0 gives nothing to report. Counts of 2, 2 and 6 on three ticks log two lines, one
    // for each change.
    if (c == 0 || c == reportedChannels_) return;
    reportedChannels_ = c;
    if (c < 3)
        logInfo(kTag, "ovra tap forwarding %u-channel mixer output verbatim",
                static_cast<unsigned>(c));
    else
        logInfo(kTag, "ovra tap downmixing %uch -> 2ch (BS.775-style, LFE dropped)",
                static_cast<unsigned>(c));
}

void QuorvaneBridge::publishMetadataToSender() {
    if (!sender_) return;
    // The sender gets a copy, so metadataMutex_ is not held while it is called.
    ovra::StreamMetadata copy;
    {
        std::lock_guard<std::mutex> lock(metadataMutex_);
        copy = metadata_;
    }
    sender_->set_metadata(std::move(copy));
}

ovra::StreamMetadata QuorvaneBridge::streamMetadata() const {
    std::lock_guard<std::mutex> lock(metadataMutex_);
    return metadata_;
}

// One step of the pump: the companion and the store hear of the position when it differs from
// local_, the sender when it differs from the metadata.
void QuorvaneBridge::positionPumpTick() {
    reportTapChannels();
    if (!session_ || !session_->isPlaying()) return;
    const std::uint32_t position = session_->getPositionMs();
    // The event stream and the mesh carry where the music is while it plays, not only where
    // it was when it started.
    if (local_.time != position) {
        local_.time = position;
        pushCompanionState();
        updateMeshStoreFromPlayerState();
    }
    if (!sender_) return;
    {
        std::lock_guard<std::mutex> lock(metadataMutex_);
        // Checked apart from local_.time: a track change starts the metadata afresh but leaves
        // local_.time, so the same position may still be news to the sender. Empty metadata means
        // no track was reported, and a position alone is not sent.
        if (metadata_.empty()) return;
        if (metadata_.positionMs.present && metadata_.positionMs.value == position) return;
        metadata_.positionMs.set(position);
    }
    publishMetadataToSender();
}

}  // namespace player
