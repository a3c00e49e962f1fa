#include "engine/audio/output/output_session_rules.h"
#include "engine/session/brisken_session.h"

namespace player {

std::vector<SignalStageInfo> BriskenSession::getSignalPath() const {
    std::shared_ptr<PlaybackController> c;
    std::shared_ptr<Mixer> mixer;
    AudioStage output;
    bool complete = false;
    // The back end describes itself on the loop, where it is driven.
    const_cast<BriskenSession*>(this)->onLoopSync([&] {
        std::lock_guard<std::mutex> lock(chainMutex_);
        if (!controller_ || !mixerStream_ || !backend_) return;
        c = controller_;
        mixer = mixerStream_;
        output = backend_->getAudioStage();
        complete = true;
    });
    if (!complete) return {};
    AudioStack stack;
    c->appendCurrentStreamStages(stack.stages);
    // A received live stream describes its source here once the receiver is wired in.
    if (stack.stages.empty()) return {};
    stack.stages.push_back(mixer->getAudioStage());
    stack.stages.push_back(std::move(output));
    return buildSignalPath(stack).stages;
}

void BriskenSession::onSignalPathChanged() {
    if (!signalPathCallback_) return;
    postToMain([cb = signalPathCallback_] { cb(); });
}

}  // namespace player
