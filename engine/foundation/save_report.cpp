/*
 * Logs only when the outcome of saving changes: failing_ remembers the last one, so repeated
 * failures or repeated successes stay silent.
 */
#include "engine/foundation/save_report.h"

#include <cstring>

#include "engine/foundation/logger.h"

namespace player {

void SaveReport::failed(const std::string& what, const AtomicWriteFailure& failure) {
    if (failing_) return;
    failing_ = true;
    // An error of 0 carries no system reason, so a fixed text replaces strerror().
    logError(tag_, "Could not save %s: writing %s failed (%s); kept in memory until a save works",
             what.c_str(), failure.file.c_str(),
             failure.error != 0 ? std::strerror(failure.error) : "the data could not be written");
}

void SaveReport::saved(const std::string& what) {
    if (!failing_) return;
    failing_ = false;
    logInfo(tag_, "Saved %s again", what.c_str());
}

}  // namespace player
