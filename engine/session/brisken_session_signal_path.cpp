#include "engine/audio/output/output_session_rules.h"
#include "engine/session/brisken_session.h"

namespace player {

// Built on the loop: the back end is driven there, and the controller's stream locks are
// taken there in the order its own timers take them.
std::vector<SignalStageInfo> BriskenSession::getSignalPath() const {
    AudioStack stack;
    const_cast<BriskenSession*>(this)->onLoopSync([&] {
        std::shared_ptr<PlaybackController> c = controller();
        std::shared_ptr<Mixer> mixer = output_.mixer();
        AudioStage output;
        const bool haveOutput = output_.chain().withOutput(
            [&output](OutputChain::Realtime*, OutputChain::Backend* backend) {
                if (backend) output = backend->getAudioStage();
                return backend != nullptr;
            });
        if (!c || !mixer || !haveOutput) return;
        c->transport().appendCurrentStreamStages(stack.stages);
        // With no stream of its own playing, a received live stream is the source.
        if (stack.stages.empty()) live_.appendSourceStages(stack.stages);
        if (stack.stages.empty()) return;
        stack.stages.push_back(mixer->getAudioStage());
        stack.stages.push_back(std::move(output));
    });
    return buildSignalPath(stack).stages;
}

void BriskenSession::onSignalPathChanged() {
    if (!signalPathCallback_) return;
    postToMain([cb = signalPathCallback_] { cb(); });
}

}  // namespace player
