#pragma once

#include <string>

#include "engine/foundation/file_util.h"

namespace player {

// What a writer of state files says about its saves: the first failure of a run of them
// as an error naming the file it was writing (the real temporary) and why, the failures
// after it not at all, and a line once a save works again. A full disk thus gives one
// line, not one per save, and never none.
//
// Threads: its owner's (under the owner's lock where saves come from several threads).
class SaveReport {
public:
    explicit SaveReport(const char* tag) : tag_(tag) {}

    void failed(const std::string& what, const AtomicWriteFailure& failure);
    void saved(const std::string& what);
    bool failing() const { return failing_; }

private:
    const char* tag_;
    bool failing_ = false;
};

}  // namespace player
