#pragma once

#include <set>
#include <string>

namespace player {

// The codec names this machine's libavcodec can decode, among those the player plays
// directly. Built once per process, on first use; safe from any thread.
const std::set<std::string>& decodableCodecs();

// Makes decodableCodecs() the list every quality policy names (clientDirectPlayCodecs()),
// in place of the fixed list the foundation knows without libavcodec. The host calls it
// once at start-up, before it builds a Plex client.
void useDecodableCodecsForDirectPlay();

}  // namespace player
