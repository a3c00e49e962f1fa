#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/ovra_metadata.h"
#include "app/models/signal_stage.h"
#include "app/models/upcoming_track.h"

namespace vorlind {

class EngineHandle;

// Reads of the engine that more than one thread of the model makes (the main thread, the
// poll thread, work queues). The flat interface keeps one text store per getter and no
// lock, so each of these holds the handle's read lock while it calls and copies.
//
// Threads: any.

// Which server a lookup is for: the id given, else the model's current server, else the
// model's server URL itself.
struct ServerLookup {
    std::string machineId;  // the model's machineId
    std::string serverURL;  // the model's serverURL
};
std::string serverURLFor(EngineHandle* handle, const std::string& id, const ServerLookup& model);
std::string authTokenFor(EngineHandle* handle, const std::string& id, const ServerLookup& model);

// The next two queue entries with their 100 px art addresses; an entry with a machine id
// gets that server's URL and token, one without the model's own.
std::vector<UpcomingTrack> readUpcomingTracks(EngineHandle& handle, const std::string& serverURL,
                                              const std::string& authToken);
std::vector<SignalStage> readSignalPath(EngineHandle& handle);
// The live-stream sender's now-playing; none without a receiver or metadata.
std::optional<OvraMetadata> readOvraMetadata(EngineHandle& handle);

}  // namespace vorlind
