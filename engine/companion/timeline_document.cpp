/*
 * Writes the XML documents a controller receives: the player's description and the timeline of
 * what it plays. buildTimelineDocument works from the snapshot alone; serverAddressOf splits its
 * server URL, emitJsonAttrs copies metadata values into attributes, and firstObject and
 * streamTypeOf pick the nested media parts to show. XmlElement renders one line at a time, so
 * nesting is done here: each opened() line needs its closing tag appended by hand, with the same
 * indentation.
 */
#include "engine/companion/timeline_document.h"

#include <cstdio>

namespace player {

namespace {

constexpr const char* kControllable =
    "playPause,stop,skipPrevious,skipNext,seekTo,volume,shuffle,repeat";

// The first element of an array member, when it is an object.
const nlohmann::json* firstObject(const nlohmann::json& parent, const char* member) {
    if (!parent.is_object()) return nullptr;
    const auto it = parent.find(member);
    if (it == parent.end() || !it->is_array() || it->empty()) return nullptr;
    // Returned whatever its type, so a caller tests is_object() before looking inside it.
    return &it->front();
}

// Accepts the type as an integer, a float (cut to whole) or text, since metadata may carry any of
// them. Whatever cannot be read gives 0.
int64_t streamTypeOf(const nlohmann::json& stream) {
    if (!stream.is_object()) return 0;
    const auto it = stream.find("streamType");
    if (it == stream.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        char* end = nullptr;
        const long long v = std::strtoll(s.c_str(), &end, 10);
        // strtoll leaves end at the start when it finds no number; "4x" still reads as 4.
        return end == s.c_str() ? 0 : v;
    }
    return 0;
}

}  // namespace

std::string buildResourcesDocument(const ResourcesInfo& info) {
    XmlElement player(2, "Player");
    player.attr("title", info.clientName)
        .attr("protocol", "plex")
        .attr("protocolVersion", "1")
        .attr("protocolCapabilities", "timeline,playback,playqueues,playqueues-creation,mesh")
        .attr("machineIdentifier", info.clientIdentifier)
        .attr("product", "Vorlind Music")
        .attr("platform", info.platform)
        .attr("platformVersion", info.version)
        .attr("version", info.version)
        .attr("deviceClass", "speaker");
    return "<MediaContainer>\n" + player.selfClosed() + "</MediaContainer>\n";
}

void emitJsonAttrs(XmlElement& element, const nlohmann::json& value) {
    // Anything but an object adds nothing. Within one, null, arrays and nested objects match no
    // branch below and are skipped, which leaves "Media" and the like to the caller.
    if (!value.is_object()) return;
    for (const auto& [key, member] : value.items()) {
        if (member.is_string()) {
            const std::string& s = member.get_ref<const std::string&>();
            // An empty text is left out rather than written as an empty attribute.
            if (!s.empty()) element.attr(key, s);
        } else if (member.is_number_unsigned()) {
            // nlohmann's is_number_integer() is true for unsigned values too, so the unsigned test
            // has to come first.
            element.attr(key, std::to_string(static_cast<int64_t>(member.get<uint64_t>())));
        } else if (member.is_number_integer()) {
            element.attr(key, std::to_string(member.get<int64_t>()));
        } else if (member.is_number_float()) {
            char buf[64];
            // %g keeps six significant digits: 44100.0 is written "44100" and 0.123456789 as
            // "0.123457".
            std::snprintf(buf, sizeof buf, "%g", member.get<double>());
            element.attr(key, buf);
        } else if (member.is_boolean()) {
            element.attr(key, member.get<bool>() ? "1" : "0");
        }
    }
}

ServerAddress serverAddressOf(const std::string& serverUrl) {
    ServerAddress out;
    const std::size_t sep = serverUrl.find("://");
    // Without a scheme nothing is split and the defaults of ServerAddress stay, with an empty
    // address.
    if (sep == std::string::npos) return out;
    out.protocol = serverUrl.substr(0, sep);
    const std::string rest = serverUrl.substr(sep + 3);
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        out.address = rest.substr(0, colon);
        const std::size_t slash = rest.find('/', colon + 1);
        // For "host:8080/x" the colon is at 4 and the slash at 9, so 9 - 4 - 1 = 4 characters from
        // 5 on give "8080". Without a slash the port runs to the end.
        out.port = rest.substr(colon + 1,
                               slash == std::string::npos ? std::string::npos : slash - colon - 1);
    } else {
        // No port named: the default one stays, whatever the scheme. If there is no '/', find
        // gives npos and substr takes the whole rest.
        out.address = rest.substr(0, rest.find('/'));
    }
    return out;
}

std::string buildTimelineDocument(const TimelineSnapshot& s, uint32_t commandID,
                                  bool includeMetadata) {
    std::string out;
    XmlElement container(0, "MediaContainer");
    // 0 stands for no command to answer, and the attribute is then absent.
    if (commandID != 0) container.attr("commandID", std::to_string(commandID));
    out += container.opened();

    XmlElement music(2, "Timeline");
    music.attr("type", "music")
        .attr("itemType", "music")
        .attr("state", s.state)
        .attr("controllable", kControllable)
        .attr("volume", std::to_string(s.volume))
        .attr("shuffle", std::to_string(s.shuffle))
        .attr("repeat", std::to_string(s.repeat));
    // Position, ids and server address appear only with an item. Empty ids are left out one by
    // one, but protocol, address and port are written even when the address is empty.
    if (s.hasItem) {
        const TimelineItem& item = s.item;
        music.attr("time", std::to_string(s.timeMs)).attr("duration", std::to_string(s.durationMs));
        if (!item.ratingKey.empty())
            music.attr("key", "/library/metadata/" + item.ratingKey)
                .attr("ratingKey", item.ratingKey);
        if (!item.playQueueItemId.empty()) music.attr("playQueueItemID", item.playQueueItemId);
        if (!item.playQueueId.empty()) {
            music.attr("playQueueID", item.playQueueId)
                .attr("containerKey", "/playQueues/" + item.playQueueId)
                .attr("playQueueVersion", "1");
        }
        if (!item.machineIdentifier.empty())
            music.attr("machineIdentifier", item.machineIdentifier);
        const ServerAddress server = serverAddressOf(s.serverUrl);
        music.attr("protocol", server.protocol)
            .attr("address", server.address)
            .attr("port", server.port);
    }
    // The timeline is either one self-closed line or an opened element with a Track inside;
    // without an item the metadata flag has no effect.
    if (s.hasItem && includeMetadata) {
        out += music.opened();
        // Stands in for missing metadata, so the code below needs no null case. It is static
        // because meta only refers to it.
        static const nlohmann::json kEmpty = nlohmann::json::object();
        const nlohmann::json& meta = s.item.metadata ? *s.item.metadata : kEmpty;
        XmlElement track(4, "Track");
        emitJsonAttrs(track, meta);
        // A metadata "source" member, when there is one, is kept and not written twice.
        if (!s.item.machineIdentifier.empty()) track.attr("source", s.item.machineIdentifier);
        out += track.opened();
        // Only the first Media and its first Part are shown, each left out if absent.
        if (const nlohmann::json* media = firstObject(meta, "Media")) {
            XmlElement mediaEl(6, "Media");
            emitJsonAttrs(mediaEl, *media);
            out += mediaEl.opened();
            if (const nlohmann::json* part =
                    media->is_object() ? firstObject(*media, "Part") : nullptr) {
                XmlElement partEl(8, "Part");
                emitJsonAttrs(partEl, *part);
                out += partEl.opened();
                if (part->is_object()) {
                    const auto streams = part->find("Stream");
                    if (streams != part->end() && streams->is_array()) {
                        for (const auto& stream : *streams) {
                            // The first stream of a type other than 4 is written and ends the
                            // loop. A stream without a readable type counts as 0 and so qualifies;
                            // if all are of type 4, none is written.
                            if (streamTypeOf(stream) == 4) continue;
                            XmlElement streamEl(10, "Stream");
                            emitJsonAttrs(streamEl, stream);
                            out += streamEl.spacedClosed();
                            break;
                        }
                    }
                }
                out += "        </Part>\n";
            }
            out += "      </Media>\n";
        }
        out += "    </Track>\n";
        out += "  </Timeline>\n";
    } else {
        out += music.selfClosed();
    }
    // These two are part of every document and always stopped. Chaining on the temporary works
    // because it lives until the end of the statement.
    out += XmlElement(2, "Timeline").attr("type", "video").attr("state", "stopped").selfClosed();
    out += XmlElement(2, "Timeline").attr("type", "photo").attr("state", "stopped").selfClosed();
    out += "</MediaContainer>\n";
    return out;
}

}  // namespace player
