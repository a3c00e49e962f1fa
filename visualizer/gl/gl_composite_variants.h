#pragma once

// The built-in composite stage's variants, one for each set of its switches
// (compositeVariantText): a software rasteriser runs both sides of a branch on every
// fragment, so a variant that leaves out the switches that are off is the cheaper stage. Each
// is built on the GL worker the first time its set is asked for; the general stage draws
// until then, and for good where a variant does not build.
//
// Threads: the render thread, with the renderer's context current; the worker hands what it
// built over through an inbox with its own mutex (and deletes a program built after close()).

#include <GL/glcorearb.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "visualizer/gl/builtin_shaders.h"

namespace visualizer::gl {

class GlDevice;
class GlProgram;

class CompositeVariants {
public:
    explicit CompositeVariants(std::shared_ptr<GlDevice> device) : device_(std::move(device)) {}
    CompositeVariants(const CompositeVariants&) = delete;
    CompositeVariants& operator=(const CompositeVariants&) = delete;

    // The variant for these features once it is built; until then `general`, with
    // `building` set.
    std::shared_ptr<GlProgram> get(int features, std::shared_ptr<GlProgram> general,
                                   bool& building);
    // Variants in use so far.
    std::size_t count() const;
    // Drops the variants; what the worker builds from now on is deleted there.
    void close();

private:
    struct Inbox {
        std::mutex mutex;
        std::vector<std::pair<int, GLuint>> built;  // guarded
        bool closed = false;                        // guarded
    };

    std::shared_ptr<GlDevice> device_;
    std::array<std::shared_ptr<GlProgram>, kCompositeVariants> variants_;
    std::array<bool, kCompositeVariants> requested_{};
    std::array<bool, kCompositeVariants> failed_{};  // the general stage draws these features
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace visualizer::gl
