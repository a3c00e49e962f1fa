#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "app/shell/flat_visualizer_api.h"
#include "app/shell/view_rules.h"

namespace vorlind {

// The visualizer's own OpenGL 4.5 core context: surfaceless EGL (Mesa), made once per
// process, when a window first needs it, and kept current on the main thread. GTK draws its windows
// with its own means; the visualizer renders into a framebuffer of this context, and the window
// shows what is read back of it.
//
// Threads: main thread. prepare() makes the display and the context on a thread of its own
// (the driver's start takes seconds on a slow machine), which the first enter() and the
// destructor join; the context is current on no thread until that enter().
class EglContextScope final : public GlContextScope {
public:
    EglContextScope() = default;
    ~EglContextScope() override;
    EglContextScope(const EglContextScope&) = delete;
    EglContextScope& operator=(const EglContextScope&) = delete;

    // Starts making the context meanwhile, ahead of the first enter(); once at most.
    void prepare();
    // Makes the context (the first time) and makes it current; false when none can be had.
    bool enter() override;
    void leave() override {}
    bool available();

private:
    // The display and the context, or a warning and false; current nowhere.
    bool make();

    void* display_ = nullptr;
    void* context_ = nullptr;
    bool made_ = false;
    std::thread maker_;
};

// A framebuffer of the visualizer's context at one size, and its pixels read back as
// Cairo's RGB24 rows (top row first; the fourth byte of each pixel is not alpha), or, for a
// layer drawn premultiplied over transparent, its ARGB32 rows.
//
// Threads: main thread, with the context current.
class FrameTarget {
public:
    ~FrameTarget();
    // The framebuffer at `size`, made anew when the size changed; 0 when none can be made.
    uint32_t ensure(view_rules::PixelSize size);
    view_rules::PixelSize size() const { return size_; }
    // Reads the finished frame into pixels().
    void readBack();
    const std::vector<uint8_t>& pixels() const { return pixels_; }
    bool hasFrame() const { return hasFrame_; }
    void release();

private:
    uint32_t framebuffer_ = 0;
    uint32_t texture_ = 0;
    view_rules::PixelSize size_{};
    std::vector<uint8_t> pixels_;
    bool hasFrame_ = false;
};

}  // namespace vorlind
