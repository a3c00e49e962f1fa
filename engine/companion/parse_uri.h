#pragma once

#include <string>
#include <string_view>

namespace player {

// A library URI such as "server://<machine>/com.plexapp.plugins.library/library/metadata/1".
struct ParsedUri {
    std::string scheme;
    std::string authority;
    std::string path;
    std::string query;
};

// All fields empty without "://"; nothing after "://" leaves authority, path and query
// empty; a rest without '/' has the path "/". Pure; any thread.
ParsedUri parseUri(std::string_view uri);

// A playMedia container key ("/playQueues/42?own=1", "/playQueues/42/items") split into the
// server play queue id and the query after it; both empty without "/playQueues/".
struct ContainerKey {
    std::string playQueueId;
    std::string query;
};
ContainerKey splitContainerKey(std::string_view containerKey);

// The rating key of a library key: what follows the first "/library/metadata/", else the
// whole key.
std::string ratingKeyOf(std::string_view key);

}  // namespace player
