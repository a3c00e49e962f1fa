#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/foundation/json_util.h"
#include "engine/state/play_event.h"
#include "engine/state/session_state.h"
#include "engine/state/tolerant_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json doc = player::jsonParseRaw(text);

    // Every member of every object, and a key that is missing, through every reader.
    auto readAll = [](const nlohmann::json& object) {
        if (object.is_object()) {
            for (const auto& [key, value] : object.items()) {
                (void)value;
                (void)player::lyrics_detail::jsonInt(object, key, -1);
                (void)player::lyrics_detail::jsonIdString(object, key);
                (void)player::lyrics_detail::jsonFlag(object, key);
            }
        }
        (void)player::lyrics_detail::jsonInt(object, "absent", 7);
        (void)player::lyrics_detail::jsonIdString(object, "absent");
        (void)player::lyrics_detail::jsonFlag(object, "absent");
    };
    readAll(doc);
    if (doc.is_array()) {
        for (const auto& element : doc) readAll(element);
    }

    // A session read back is written again and reads back the same.
    player::SessionState state;
    if (player::sessionFromJson(doc, state)) {
        const std::string again = player::serializeSession(state);
        player::SessionState second;
        if (!player::sessionFromJson(player::jsonParseRaw(again), second)) std::abort();
        if (second.positionMs != state.positionMs || second.track.key != state.track.key)
            std::abort();
    }

    // A history line read from anything is written as one line within the cap.
    const player::PlayEvent event = player::parseEventLine(text);
    const std::string line = player::serializeEvent(event);
    if (line.size() > player::kMaxHistoryLineBytes) std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
    if (!player::jsonParseRaw(line).is_object()) std::abort();
    if (player::parseEventLine(line).viewedAt != event.viewedAt) std::abort();
    return 0;
}
