/*
 * Builds the table of callbacks through which the shell reaches the caches, the preference stores
 * and the settings window. Small adapters put the app's own classes behind the interfaces the
 * shell and the engine model expect. The callbacks that make caches share one Installed record,
 * which installServices fills, so installServices has to run before them.
 */
#include "app/wiring/app_services.h"

#include <gtkmm/window.h>

#include <memory>
#include <utility>
#include <vector>

#include "app/artwork/art_cache.h"
#include "app/net/plex_direct_url_protocol.h"
#include "app/palette/palette_cache.h"
#include "app/prefs/cloud_pref_store.h"
#include "app/prefs/home_layout_manager.h"
#include "app/prefs/preset_preferences.h"
#include "app/prefs/recent_searches_manager.h"
#include "app/seam/main_thread.h"
#include "app/settings/widgets/settings_window.h"
#include "app/shell/shell_ui.h"

namespace vorlind {

namespace {

// The engine model's art cache interface over the app's art cache.
class ModelArtCache final : public AlbumArtCache {
public:
    explicit ModelArtCache(std::unique_ptr<ArtCache> cache) : cache_(std::move(cache)) {}

    void fetch(const std::string& thumbPath, const std::string& serverURL,
               const std::string& authToken, const std::string& machineId, int width,
               Completion completion) override {
        cache_->fetch(thumbPath, serverURL, authToken, machineId, width, std::move(completion));
    }
    void prefetch(const std::vector<AlbumArtItem>& items, const std::string& serverURL,
                  const std::string& authToken, int width) override {
        cache_->prefetch(toArtItems(items), serverURL, authToken, width);
    }
    void detachHandle() override { cache_->detachHandle(); }

    // The reference lasts only as long as this adapter, which is the sole owner of the cache.
    ArtCache& cache() { return *cache_; }

    // Copies the path and machine id of each item, one for one: order and duplicates stay as
    // given, and an empty list gives an empty list.
    static std::vector<ArtCache::Item> toArtItems(const std::vector<AlbumArtItem>& items) {
        std::vector<ArtCache::Item> out;
        out.reserve(items.size());
        for (const AlbumArtItem& item : items) out.push_back({item.thumbPath, item.machineId});
        return out;
    }

private:
    std::unique_ptr<ArtCache> cache_;
};

// The engine model's palette cache interface over the app's palette cache. The model only
// ever hands it the art cache made beside it.
class ModelPaletteCache final : public AlbumPaletteCache {
public:
    explicit ModelPaletteCache(std::unique_ptr<PaletteCache> cache) : cache_(std::move(cache)) {}

    void prefetch(std::shared_ptr<AlbumArtCache> artCache, const std::vector<AlbumArtItem>& items,
                  const std::string& serverURL, const std::string& authToken) override {
        // The app's palette cache needs the concrete ArtCache, which the interface doesn't expose,
        // so the adapter is recovered by its type. A null pointer or another implementation gives
        // null here, and the prefetch then does nothing.
        auto* art = dynamic_cast<ModelArtCache*>(artCache.get());
        if (!art) return;
        cache_->prefetch(art->cache(), ModelArtCache::toArtItems(items), serverURL, authToken);
    }
    void clear() override { cache_->clear(); }
    void detachHandle() override { cache_->detachHandle(); }

private:
    std::unique_ptr<PaletteCache> cache_;
};

// The shell's settings window over the settings window's host. A close by the window's
// own button is seen as its hiding.
class ShellSettings final : public ShellSettingsWindow {
public:
    ShellSettings(std::shared_ptr<AudioEngine> engine, std::function<void()> onSignOut)
        : engine_(std::move(engine)), onSignOut_(std::move(onSignOut)) {}
    // The hide handler captures this, and host_ is destroyed only after this body has run.
    // Disconnecting first keeps a hide during that teardown from calling back into an object half
    // destroyed.
    ~ShellSettings() override { hidden_.disconnect(); }

    bool open() {
        if (!host_.show(engine_, onSignOut_)) return false;
        // open() also runs to bring the window forward, so the handler is connected only when none
        // is. A second connection would report one hide twice.
        if (!hidden_.connected() && host_.window())
            hidden_ = host_.window()->signal_hide().connect([this] {
                if (onWillClose) onWillClose();
            });
        return true;
    }

    // False both when the host has no window and when it has one that is hidden.
    bool isVisible() const override {
        return host_.window() != nullptr && host_.window()->get_visible();
    }
    void makeKeyAndOrderFront() override { open(); }
    void close() override {
        // Disconnected before the host closes the window, so that the hide this causes doesn't
        // call onWillClose as well as the call below. The next open() finds no connection and
        // makes a new one.
        hidden_.disconnect();
        host_.closeAndForget();
        if (onWillClose) onWillClose();
    }

private:
    std::shared_ptr<AudioEngine> engine_;
    std::function<void()> onSignOut_;
    SettingsWindowHost host_;
    sigc::connection hidden_;
};

// What the caches are made with, taken from the program's environment at installation.
struct Installed {
    std::shared_ptr<MainThread> mainThread;
};

}  // namespace

// Each callback that needs the record holds its own shared pointer to it, so the record outlives
// this function and lasts as long as any of those callbacks.
ShellServices makeAppServices() {
    auto installed = std::make_shared<Installed>();
    ShellServices services;
    services.installServices = [installed](const ShellEnvironment& environment) {
        installed->mainThread = environment.mainThread;
        CloudPrefServices cloud;
        cloud.defaults = environment.defaults;
        cloud.mainThread = environment.mainThread;
        CloudPrefStore::installSharedServices(std::move(cloud));
    };
    services.registerUrlProtocol = [] { PlexDirectURLProtocol::registerOnce(); };
    services.makeArtCache =
        [installed](const std::shared_ptr<EngineHandle>& handle) -> std::shared_ptr<AlbumArtCache> {
        // Without a main thread, because installServices hasn't run or was given none, there is no
        // cache to make and the caller gets null. The palette cache follows the same rule.
        if (!installed->mainThread) return nullptr;
        ArtCache::Config config;
        config.mainThread = installed->mainThread;
        return std::make_shared<ModelArtCache>(std::make_unique<ArtCache>(config, handle));
    };
    services.makePaletteCache =
        [installed](
            const std::shared_ptr<EngineHandle>& handle) -> std::shared_ptr<AlbumPaletteCache> {
        if (!installed->mainThread) return nullptr;
        PaletteCache::Config config;
        config.mainThread = installed->mainThread;
        return std::make_shared<ModelPaletteCache>(std::make_unique<PaletteCache>(config, handle));
    };
    services.configureCloudStores = [](const std::string& base, const std::string& token) {
        HomeLayoutManager::shared()->configure(base, token);
        RecentSearchesManager::shared()->configure(base, token);
        PresetPreferences::shared()->configure(base, token);
    };
    services.pullCloudStores = [] {
        RecentSearchesManager::shared()->pullFromCloud();
        HomeLayoutManager::shared()->pullFromCloud();
        PresetPreferences::shared()->pullFromCloud();
    };
    // Makes only the wrapper, which keeps the engine and the sign-out callback. The window is
    // shown by makeKeyAndOrderFront(), which leaves room to set onWillClose before then.
    services.makeSettingsWindow =
        [](std::shared_ptr<AudioEngine> engine,
           std::function<void()> onSignOut) -> std::unique_ptr<ShellSettingsWindow> {
        return std::make_unique<ShellSettings>(std::move(engine), std::move(onSignOut));
    };
    return services;
}

}  // namespace vorlind
