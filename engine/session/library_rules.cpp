/*
 * Compares album titles and artist names of two sources and lists servers. missingAlbums first
 * needs one of the server's leading albums to overlap a service album, and only then collects the
 * service albums that overlap nothing on the server. Both steps work on titles reduced by
 * normalizeTitle, and no function keeps state between calls.
 */
#include "engine/session/library_rules.h"

#include <algorithm>

namespace player {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool overlapsAny(const std::string& title, const std::vector<std::string>& set) {
    for (const auto& t : set)
        if (library_rules::titlesOverlap(title, t)) return true;
    return false;
}

std::vector<std::string> normalisedTitles(const std::vector<BrowseItem>& items, size_t limit) {
    std::vector<std::string> out;
    for (size_t i = 0; i < items.size() && i < limit; ++i)
        out.push_back(normalizeTitle(items[i].title));
    return out;
}

}  // namespace

std::string normalizeTitle(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        // Explicit ranges hold in every locale and also for bytes that are negative as char, which
        // isalnum must not be given.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (digit || letter) out.push_back(asciiLower(c));
    }
    return out;
}

namespace library_rules {

bool titlesOverlap(const std::string& a, const std::string& b) {
    // With "abbeyroad" and "abbeyroadremastered" the first 9 characters of the longer are
    // compared, so the two overlap. At equal length this is plain equality.
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    return longer.compare(0, shorter.size(), shorter) == 0;
}

bool sameArtistName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool isServerDevice(const PlexDevice& device) {
    return device.provides.find("server") != std::string::npos;
}

std::vector<ServerInfo> serverListing(const std::vector<PlexDevice>& devices,
                                      const std::string& connectedId) {
    std::vector<ServerInfo> out;
    // Two passes over the same list put owned servers first and keep the registry order within
    // each group, with no sort.
    for (const bool ownedPass : {true, false}) {
        for (const auto& d : devices) {
            if (!isServerDevice(d) || d.owned != ownedPass) continue;
            out.push_back({d.name, d.clientIdentifier, d.sourceTitle, d.owned,
                           d.clientIdentifier == connectedId, d.service});
        }
    }
    return out;
}

MissingAlbums missingAlbums(const std::vector<BrowseItem>& serviceAlbums,
                            const std::vector<BrowseItem>& serverAlbums,
                            const std::string& serviceMachineId) {
    MissingAlbums result;
    // A title with nothing left after normalising would overlap every title and so
    // confirm any artist: it takes no part in the identity check.
    auto service = normalisedTitles(serviceAlbums, serviceAlbums.size());
    service.erase(std::remove(service.begin(), service.end(), std::string()), service.end());
    for (const auto& probe : normalisedTitles(serverAlbums, kIdentityProbeAlbums)) {
        if (!probe.empty() && overlapsAny(probe, service)) {
            result.identityConfirmed = true;
            break;
        }
    }
    // No items with identityConfirmed false means the artist was not matched; no items with it
    // true means nothing was found missing.
    if (!result.identityConfirmed) return result;
    const auto server = normalisedTitles(serverAlbums, serverAlbums.size());
    for (const auto& album : serviceAlbums) {
        // An album with a format is never listed as missing, though its title has already counted
        // in the identity check.
        if (!album.format.empty()) continue;
        const std::string title = normalizeTitle(album.title);
        // Overlap, not equality, decides: "Abbey Road (Deluxe)" counts as present when the server
        // has "Abbey Road".
        if (title.empty() || overlapsAny(title, server)) continue;
        BrowseItem missing = album;
        missing.source = serviceMachineId;
        // Without a positive year the copy keeps the album's own subtitle.
        if (missing.year > 0) missing.subtitle = std::to_string(missing.year);
        result.items.push_back(std::move(missing));
    }
    return result;
}

}  // namespace library_rules
}  // namespace player
