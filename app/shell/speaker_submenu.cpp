/*
 * Keeps a menu filled with speaker rows by asking the engine asynchronously and rebuilding all
 * rows from each answer. Opening the menu starts a read; clicking a row starts a separate read,
 * computes the new sinks from it, sends them and schedules another refresh. Callbacks hold the
 * submenu weakly and look the engine up again when they run, because sign-out or destruction can
 * happen while an answer is on its way.
 */
#include "app/shell/speaker_submenu.h"

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "app/models/audio_engine.h"
#include "app/shell/timers.h"

namespace vorlind {

namespace {

constexpr std::chrono::milliseconds kRefreshAfterToggle{150};

}  // namespace

SpeakerSubmenu::SpeakerSubmenu(Timers& timers)
    : timers_(timers), menu_(std::make_shared<Menu>("Speakers")) {}

// Use this rather than the constructor: the opening hook needs a weak pointer to an object that a
// shared_ptr already owns, and without the hook the menu would not refresh on opening.
std::shared_ptr<SpeakerSubmenu> SpeakerSubmenu::create(Timers& timers) {
    auto submenu = std::make_shared<SpeakerSubmenu>(timers);
    // The menu may outlive the submenu in its host: it holds the submenu weakly.
    submenu->menu_->onWillOpen = [weak = std::weak_ptr<SpeakerSubmenu>(submenu)] {
        if (auto self = weak.lock()) self->refresh();
    };
    return submenu;
}

void SpeakerSubmenu::refresh() {
    auto model = engine.lock();
    if (!model) {
        showSignedOut();
        return;
    }
    // One read at a time: an opening meanwhile reads again once this one is in.
    if (reading_) {
        // Several openings during one read collapse into a single further read, since this is a
        // flag and not a count.
        readAgain_ = true;
        return;
    }
    reading_ = true;
    std::weak_ptr<SpeakerSubmenu> weak = weak_from_this();
    model->fetchMeshSpeakers([weak](std::vector<MeshSpeaker> speakers) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the possible refresh below, which would otherwise take this read as still
        // running and only set the flag again.
        self->reading_ = false;
        self->show(speakers);
        // The exchange resets the request before acting on it, so one request causes one extra
        // read.
        if (std::exchange(self->readAgain_, false)) self->refresh();
    });
}

void SpeakerSubmenu::showOnly(const char* id, const char* why) {
    menu_->items.clear();
    MenuItem row;
    row.id = id;
    row.title = why;
    row.enabled = false;
    menu_->add(std::move(row));
    menu_->notifyChanged();
}

void SpeakerSubmenu::showSignedOut() { showOnly("signedOut", kSignedOut); }

void SpeakerSubmenu::show(const std::vector<MeshSpeaker>& speakers) {
    // The engine may have gone between the request and its answer; its speakers are then not
    // listed.
    if (engine.expired()) {
        showSignedOut();
        return;
    }
    if (speakers.empty()) {
        showOnly("noSpeakers", kNoSpeakers);
        return;
    }
    menu_->items.clear();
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
        // The row captures the uuid by value because the speaker list is gone by the time of a
        // click.
        item.speaker.onToggle = [weak, uuid = s.uuid] {
            if (auto self = weak.lock()) self->toggleSpeaker(uuid);
        };
        item.speaker.onVolume = [weak, uuid = s.uuid](int32_t volume) {
            auto self = weak.lock();
            if (!self) return;
            // The engine is looked up at each volume change, so a row that outlives a sign-out
            // does nothing.
            if (auto m = self->engine.lock()) m->setMeshSpeakerVolume(uuid, volume);
        };
        menu_->add(std::move(item));
    }
    menu_->notifyChanged();
}

void SpeakerSubmenu::toggleSpeaker(const std::string& uuid) {
    auto model = engine.lock();
    if (!model) return;
    std::weak_ptr<SpeakerSubmenu> weak = weak_from_this();
    // The sinks as the engine has them now, not as the rows showed them.
    model->fetchMeshSpeakers([weak, uuid](std::vector<MeshSpeaker> speakers) {
        auto self = weak.lock();
        auto m = self ? self->engine.lock() : nullptr;
        if (!m) return;
        // A set gives each uuid once and makes the membership test below simple.
        std::set<std::string> sinks;
        for (const MeshSpeaker& s : speakers)
            if (s.isSending) sinks.insert(s.uuid);
        // erase returns 0 when the speaker was not a sink, which turns the click into an addition.
        // With sinks A and B, toggling B leaves A, while toggling C gives A, B and C.
        if (!sinks.erase(uuid)) sinks.insert(uuid);
        m->setMeshSinks(std::vector<std::string>(sinks.begin(), sinks.end()));
        // Replacing the pending timer destroys the earlier one and so stops it: toggles in quick
        // succession end in one refresh, 150 ms after the last was applied.
        self->pending_ = self->timers_.after(kRefreshAfterToggle, [weak] {
            auto again = weak.lock();
            if (!again) return;
            // Moving the timer out makes refreshPending() false during the refresh, while the
            // timer stays alive until this callback ends.
            auto fired = std::move(again->pending_);
            again->refresh();
        });
    });
}

}  // namespace vorlind
