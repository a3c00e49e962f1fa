#include "app/seam/glib_main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace vorlind {

struct GlibMainThread::State {
    GMainContext* context = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    GSource* wake = nullptr;  // the pending wake-up, null when none is attached
    bool closed = false;
};

namespace {

using State = GlibMainThread::State;

// The source's data is the state itself: the source never outlives it (the destructor, on
// the main thread, removes a pending source before the state goes, and only the main thread
// dispatches), and nothing the posting thread wrote is read here before the lock is taken.
gboolean runBatch(gpointer data) {
    auto* state = static_cast<State*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        batch.swap(state->tasks);
        // From here a post attaches a new wake-up: what the batch posts runs on a later turn.
        g_source_unref(state->wake);
        state->wake = nullptr;
    }
    for (auto& task : batch) {
        task();
        // A task's captures go with it, before the next task runs.
        task = nullptr;
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

GlibMainThread::GlibMainThread(GMainContext* context)
    : state_(std::make_unique<State>()), owner_(std::this_thread::get_id()) {
    state_->context = g_main_context_ref(context != nullptr ? context : g_main_context_default());
}

GlibMainThread::~GlibMainThread() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->tasks);
        if (state_->wake != nullptr) {
            g_source_destroy(state_->wake);
            g_source_unref(state_->wake);
            state_->wake = nullptr;
        }
    }
    dropped.clear();
    g_main_context_unref(state_->context);
}

void GlibMainThread::post(std::function<void()> task) {
    if (!task) return;
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->closed) {
        lock.unlock();
        return;  // the task (and what it holds) is released here, outside the lock
    }
    state_->tasks.push_back(std::move(task));
    if (state_->wake != nullptr) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, "vorlind-main-tasks");
    g_source_set_callback(source, runBatch, state_.get(), nullptr);
    state_->wake = source;  // the state's reference; g_source_attach takes the context's
    g_source_attach(source, state_->context);
}

bool GlibMainThread::isCurrent() const { return std::this_thread::get_id() == owner_; }

}  // namespace vorlind
