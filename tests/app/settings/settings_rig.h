#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/settings/settings_view.h"
#include "tests/app/models/model_rig.h"

namespace settingstest {

// A settings view over the engine model of a ModelRig (the scripted engine, a real settings
// file in a temporary folder, a hub cache folder and a recording palette cache). Its timed
// waits are kept for the test to run; sign-outs are counted.
struct SettingsRig : modeltest::ModelRig {
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> task;
    };

    ~SettingsRig() { view.reset(); }

    vorlind::SettingsView::Config viewConfig() {
        vorlind::SettingsView::Config c;
        c.engine = model;
        c.defaults = defaults;
        c.mainThread = main;
        c.hubCache = hub.get();
        c.onSignOut = [this] { ++signOuts; };
        c.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
            timers.push_back({delay, std::move(task)});
        };
        return c;
    }
    // The view, shown (it copies the devices and follows them).
    std::shared_ptr<vorlind::SettingsView> open(
        const std::function<void(vorlind::SettingsView::Config&)>& adjust = {}) {
        if (!model) make();
        auto c = viewConfig();
        if (adjust) adjust(c);
        view = vorlind::SettingsView::make(std::move(c));
        view->onAppear();
        return view;
    }
    // A connected engine, its start-up calls forgotten, and the view on it.
    std::shared_ptr<vorlind::SettingsView> openConnected(
        const std::function<void(vtest::FakeEngineApi::Script&)>& script = {}) {
        connect(script);
        api->clearCalls();
        return open();
    }

    const vorlind::SettingsRow* row(const std::string& id) const {
        for (const auto& section : view->rootSettingsView())
            for (const auto& r : section.rows)
                if (r.id == id) rows_.push_back(r);
        if (rows_.empty()) return nullptr;
        return &rows_.back();
    }
    std::string detail(const std::string& id) const {
        const auto* r = row(id);
        return r ? r->detail : "<no row " + id + ">";
    }
    // The engine's setters and cache clearing called since the view opened (the poll's
    // reads, on its own thread, and the model's log lines left out).
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& c : api->calls())
            if (c.rfind("set", 0) == 0 || c.rfind("clearCaches", 0) == 0) out.push_back(c);
        return out;
    }

    std::shared_ptr<vorlind::SettingsView> view;
    std::vector<Timer> timers;
    int signOuts = 0;

private:
    mutable std::deque<vorlind::SettingsRow> rows_;  // keeps returned rows alive
};

}  // namespace settingstest
