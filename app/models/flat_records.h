#pragma once

// The app's value records built from the engine's flat records, field by field, texts
// copied at once (a null text reads as empty).

#include <vector>

#include "app/models/cache_stats.h"
#include "app/models/library.h"
#include "app/models/mesh_speaker.h"
#include "app/models/output_device.h"
#include "app/models/ovra_stats.h"
#include "app/models/server.h"
#include "app/models/signal_stage.h"
#include "engine/flat/brisken_flat.h"

namespace vorlind {

Server serverFromFlat(const BriskenServer& s);
Library libraryFromFlat(const BriskenDiscoveredLibrary& l);
OutputFormat outputFormatFromFlat(const BriskenAudioFormat& f);
// At most OutputDevice::kMaxFormats formats, however many the record claims.
OutputDevice outputDeviceFromFlat(const BriskenAudioDevice& d);
MeshSpeaker meshSpeakerFromFlat(const BriskenMeshSpeaker& m);
// The first min(range count, 4) ranges; a negative count gives none.
CacheStatsData cacheStatsFromFlat(const BriskenCacheStats& c);
// The state code named through OvraStatsData::stateNames.
OvraStatsData ovraStatsFromFlat(const BriskenOvraStats& o);
// A type code or encoding without a case becomes source or unknown; a new id every time.
SignalStage signalStageFromFlat(const BriskenSignalStage& s);
// The path's used stages in slot order (the count clamped to 0 to 8).
std::vector<SignalStage> signalPathFromFlat(const BriskenSignalPath& p);

}  // namespace vorlind
