/*
 * Hands out a program specialised for one set of switches, and the general one while that is being
 * built. A request goes from get() to a worker job, which compiles the variant and leaves its name
 * in the inbox; a later get() moves it into its slot. The slots belong to the calling thread, so
 * the mutex guards just the inbox, and close() marks that so late results are not left in it.
 */
#include "visualizer/gl/gl_composite_variants.h"

#include <algorithm>
#include <string>

#include "visualizer/gl/gl_device.h"
#include "visualizer/gl/gl_program.h"
#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

std::shared_ptr<GlProgram> CompositeVariants::get(int features, std::shared_ptr<GlProgram> general,
                                                  bool& building) {
    building = false;
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        for (const auto& [built, program] : inbox_->built) {
            if (program != 0) {
                variants_[static_cast<std::size_t>(built)] = std::make_shared<GlProgram>(
                    device_, program, GlProgram::Traits{~0u, false, true});
            } else {
                // Program 0 means the build failed: from here on get() answers `general` for these
                // features with `building` false.
                failed_[static_cast<std::size_t>(built)] = true;
            }
        }
        inbox_->built.clear();
    }
    const auto slot = static_cast<std::size_t>(features);
    if (variants_[slot]) return variants_[slot];
    if (failed_[slot]) return general;
    building = true;
    if (!requested_[slot]) {
        requested_[slot] = true;
        // The job holds the inbox rather than `this`, so it can still finish after the
        // CompositeVariants is gone.
        std::shared_ptr<Inbox> inbox = inbox_;
        device_->post([inbox, features] {
            std::string log;
            const std::string& fragment = compositeVariantText(features);
            const GLuint program =
                buildProgram(vertexStageText(vertexStageFor(fragment)), fragment, log);
            std::lock_guard<std::mutex> lock(inbox->mutex);
            if (inbox->closed) {
                if (program != 0) glDeleteProgram(program);
                return;
            }
            // A failed build keeps the general stage in use.
            inbox->built.emplace_back(features, program);
        });
    }
    return general;
}

std::size_t CompositeVariants::count() const {
    return static_cast<std::size_t>(std::count_if(variants_.begin(), variants_.end(),
                                                  [](const auto& v) { return v != nullptr; }));
}

void CompositeVariants::close() {
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        inbox_->closed = true;
        // A 0 left by a failed build may be among these; glDeleteProgram ignores it.
        for (const auto& [features, program] : inbox_->built) glDeleteProgram(program);
        inbox_->built.clear();
    }
    for (auto& variant : variants_) variant.reset();
}

}  // namespace visualizer::gl
