#include "app/shell/speaker_submenu.h"

#include <chrono>
#include <set>
#include <vector>

#include "app/models/audio_engine.h"
#include "app/shell/timers.h"

namespace vorlind {

namespace {

constexpr std::chrono::milliseconds kRefreshAfterToggle{150};

}  // namespace

SpeakerSubmenu::SpeakerSubmenu(Timers& timers)
    : timers_(timers), menu_(std::make_shared<Menu>("Speakers")) {}

std::shared_ptr<SpeakerSubmenu> SpeakerSubmenu::create(Timers& timers) {
    auto submenu = std::make_shared<SpeakerSubmenu>(timers);
    // The menu may outlive the submenu in its host: it holds the submenu weakly.
    submenu->menu_->onWillOpen = [weak = std::weak_ptr<SpeakerSubmenu>(submenu)] {
        if (auto self = weak.lock()) self->refresh();
    };
    return submenu;
}

void SpeakerSubmenu::refresh() {
    menu_->items.clear();
    auto model = engine.lock();
    if (!model) {
        menu_->notifyChanged();
        return;
    }
    const std::vector<MeshSpeaker> speakers = model->getMeshSpeakers();
    if (speakers.empty()) {
        MenuItem none;
        none.id = "noSpeakers";
        none.title = kNoSpeakers;
        none.enabled = false;
        menu_->add(std::move(none));
        menu_->notifyChanged();
        return;
    }
    std::weak_ptr<SpeakerSubmenu> weak = weak_from_this();
    for (const MeshSpeaker& s : speakers) {
        MenuItem item;
        item.kind = MenuItem::Kind::Speaker;
        item.id = "speaker:" + s.uuid;
        item.title = s.name;
        item.checkable = true;
        item.checked = s.isSending;
        item.speaker.uuid = s.uuid;
        item.speaker.name = s.name;
        item.speaker.alive = s.alive;
        item.speaker.isSending = s.isSending;
        item.speaker.volume = s.volume;
        item.speaker.onToggle = [weak, uuid = s.uuid] {
            if (auto self = weak.lock()) self->toggleSpeaker(uuid);
        };
        item.speaker.onVolume = [weak, uuid = s.uuid](int32_t volume) {
            auto self = weak.lock();
            if (!self) return;
            if (auto m = self->engine.lock()) m->setMeshSpeakerVolume(uuid, volume);
        };
        menu_->add(std::move(item));
    }
    menu_->notifyChanged();
}

void SpeakerSubmenu::toggleSpeaker(const std::string& uuid) {
    auto model = engine.lock();
    if (!model) return;
    std::set<std::string> sinks;
    for (const MeshSpeaker& s : model->getMeshSpeakers())
        if (s.isSending) sinks.insert(s.uuid);
    if (!sinks.erase(uuid)) sinks.insert(uuid);
    model->setMeshSinks(std::vector<std::string>(sinks.begin(), sinks.end()));
    std::weak_ptr<SpeakerSubmenu> weak = weak_from_this();
    pending_ = timers_.after(kRefreshAfterToggle, [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto fired = std::move(self->pending_);
        self->refresh();
    });
}

}  // namespace vorlind
