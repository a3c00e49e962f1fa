#include "app/models/visualizer_tap.h"

#include <utility>

#include "app/seam/main_thread.h"

namespace vorlind {

VisualizerTap::VisualizerTap(std::shared_ptr<MainThread> mainThread)
    : mainThread_(std::move(mainThread)) {}

// The engine that called in is gone by now; what a callback holds is the main thread's, so
// it is let go of there.
VisualizerTap::~VisualizerTap() {
    if (owned_) retired_.push_back(std::move(owned_));
    if (retired_.empty() || !mainThread_) return;
    auto left = std::make_shared<std::vector<std::unique_ptr<const Callback>>>(std::move(retired_));
    mainThread_->post([left] { left->clear(); });
}

std::size_t VisualizerTap::set(Callback callback) {
    std::unique_ptr<const Callback> next;
    if (callback) next = std::make_unique<const Callback>(std::move(callback));
    current_.store(next.get(), std::memory_order_seq_cst);
    if (owned_) retired_.push_back(std::move(owned_));
    owned_ = std::move(next);
    return collect();
}

bool VisualizerTap::isSet() const { return owned_ != nullptr; }

std::size_t VisualizerTap::collect() {
    // A call that could still reach a retired callback entered before it was replaced and
    // leaves after its call: seeing nobody inside now proves every such call has ended.
    if (!retired_.empty() && inside_.load(std::memory_order_seq_cst) == 0) retired_.clear();
    return retired_.size();
}

void VisualizerTap::trampoline(const float* samples, uint32_t count, void* ctx) noexcept {
    if (samples == nullptr || ctx == nullptr) return;
    static_cast<VisualizerTap*>(ctx)->deliver(samples, count);
}

void VisualizerTap::deliver(const float* samples, uint32_t count) noexcept {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (const Callback* callback = current_.load(std::memory_order_seq_cst))
        (*callback)(samples, count);
    inside_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace vorlind
