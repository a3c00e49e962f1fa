#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vorlind {

class AudioEngine;

// Per-album quality texts ("FLAC 24/96") the views show, with the lookups still running for
// them; forgotten when a new server connection succeeds, since the texts belong to a server.
//
// Threads: main thread.
class AlbumQualityCache {
public:
    // A running lookup: its owner checks cancelled() before it stores its answer.
    class Lookup {
    public:
        void cancel() { cancelled_.store(true); }
        bool cancelled() const { return cancelled_.load(); }

    private:
        std::atomic<bool> cancelled_{false};
    };

    static AlbumQualityCache& shared();

    std::weak_ptr<AudioEngine> engine;  // the engine model for lookups

    std::optional<std::string> text(const std::string& albumKey) const;
    void store(const std::string& albumKey, std::string text);
    // A lookup for the key; an earlier one still running is returned instead.
    std::shared_ptr<Lookup> beginLookup(const std::string& albumKey);
    std::size_t lookupsRunning() const { return inFlight_.size(); }
    std::size_t size() const { return cache_.size(); }

    // Forgets every text and cancels every running lookup.
    void clear();

private:
    std::map<std::string, std::string> cache_;
    std::map<std::string, std::shared_ptr<Lookup>> inFlight_;
};

}  // namespace vorlind
