/*
 * Stands in for the engine in tests by recording each call as a line of text and answering from an
 * editable per-engine Script. Handles given to callers are really addresses of Engine or Pin
 * objects that stay in their lists after destruction, so a late call still finds its entry and
 * gets a neutral answer. Engine methods go through enter, which logs first and then looks the
 * handle up, and most then take mutex_ again to read or change the script. The fire methods play
 * the engine's part: they copy a stored callback under mutex_ and run it unlocked, so the callback
 * may call straight back in.
 */
#include "tests/app/support/fake_engine_api.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vtest {
namespace {

// Counts arrays handed out and not yet freed, across all FakeEngineApi objects in the process. It
// is atomic because the free functions run without holding mutex_.
std::atomic<int> gLiveArrays{0};

// Allocates with strdup, so each string made here has to be released with std::free, as the free
// functions below do.
char* dup(const std::string& s) { return strdup(s.c_str()); }

// Release function given to FlatArray by getServers. It frees the strings before the array that
// holds their pointers, then lowers the count that allocArray raised.
void freeServers(BriskenServer* array, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        std::free(array[i].name);
        std::free(array[i].machine_id);
        std::free(array[i].source_title);
    }
    std::free(array);
    --gLiveArrays;
}

// Counterpart of loadLibraryCache. The two flags in each record own nothing, so only the five
// strings are freed.
void freeLibraries(BriskenDiscoveredLibrary* array, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        std::free(array[i].server_name);
        std::free(array[i].machine_id);
        std::free(array[i].section_key);
        std::free(array[i].section_title);
        std::free(array[i].source_title);
    }
    std::free(array);
    --gLiveArrays;
}

void freeSpeakers(BriskenMeshSpeaker* array, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        std::free(array[i].uuid);
        std::free(array[i].name);
        std::free(array[i].address);
    }
    std::free(array);
    --gLiveArrays;
}

// Raises the live count once per array, not per element, so each call must be paired with exactly
// one free function. The memory comes zeroed from calloc and no constructor runs, which suits only
// plain C records.
template <typename T>
T* allocArray(std::size_t count) {
    ++gLiveArrays;
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// Overloads that turn an argument into log text. Streaming a null char pointer is undefined, so
// null is written as the word null, which makes it look the same as a string holding that word.
void logArg(std::ostringstream& out, const char* s) { out << (s ? s : "null"); }
void logArg(std::ostringstream& out, bool b) { out << (b ? "true" : "false"); }
// A uint8_t would otherwise be streamed as a character: 24 has to appear in the log as 24, not as
// a control code.
void logArg(std::ostringstream& out, uint8_t v) { out << static_cast<unsigned>(v); }
template <typename T>
void logArg(std::ostringstream& out, const T& v) {
    out << v;
}

}  // namespace

// One created engine. Its address doubles as the BriskenEngine handle, and destroy only marks it,
// so the address is not reused for a later engine while the fake lives.
struct FakeEngineApi::Engine {
    Script script;
    bool destroyed = false;
    // Empty until destroy runs, then the thread that ran it.
    std::optional<std::thread::id> destroyedOn;
    TrackCallback track;
    StateCallback state;
    VizDelayCallback vizDelay;
    ErrorCallback error;
    NotifyCallback signalPath, deviceChanged, meshChanged;
    BriskenTapFn tap = nullptr;
    void* tapCtx = nullptr;
    // Filled by discoverLibrariesStreaming while the script holds discovery, and drained from the
    // front by fireDiscovery.
    std::vector<LibrariesCallback> heldDiscovery;  // oldest first
    // What the last getter handed out, kept until the same getter runs again.
    std::vector<Upcoming> upcomingStore;
    std::vector<Device> deviceStore;
    std::vector<Stage> pathStore;
};

// One PIN sign-in session, kept and marked in the same way as Engine. onError is shared by the
// request and poll steps, so whichever of them ran last owns it.
struct FakeEngineApi::Pin {
    PinCallback onPin;
    TokenCallback onToken;
    MessageCallback onError;
    bool destroyed = false;
};

FakeEngineApi::FakeEngineApi() = default;
FakeEngineApi::~FakeEngineApi() = default;

// Zero means that every array handed out so far has been released. Tests that compare values
// should remember that the count is shared by the whole process.
int FakeEngineApi::liveArrays() { return gLiveArrays.load(); }

// Common entry of the engine methods. It logs the name and arguments separated by spaces, then
// returns the Engine, or null when the handle is null, unknown or already destroyed. For example,
// setOutputDevice with a null uid, 48000, 24 and false logs "setOutputDevice null 48000 24 false".
template <typename... Args>
FakeEngineApi::Engine* FakeEngineApi::enter(BriskenEngine* h, const char* name,
                                            const Args&... args) {
    std::ostringstream line;
    line << name;
    ((line << ' ', logArg(line, args)), ...);
    // Logging comes before the lock because note takes mutex_ itself and a std::mutex cannot be
    // locked twice by one thread. It also means the onCall hook runs before the script is read, so
    // a hook that edits the script changes the answer of the very call it was told about.
    note(h, line.str());
    std::lock_guard<std::mutex> lock(mutex_);
    if (h == nullptr) return nullptr;
    for (auto& e : engines_) {
        // The pointer is used after this lock is gone. That works because engines_ holds each
        // Engine by unique_ptr, so growing the list does not move it, and destroy leaves it
        // allocated.
        if (reinterpret_cast<BriskenEngine*>(e.get()) == h) return e->destroyed ? nullptr : e.get();
    }
    return nullptr;
}

// Appends one line to the log and then tells the hook. A null handle marks calls that belong to no
// engine, which callsOf finds under null.
void FakeEngineApi::note(BriskenEngine* h, std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (h != nullptr) {
            for (auto& e : engines_) {
                // Counts calls made on a handle after its destroy, including a second destroy. The
                // first destroy is not counted, since the flag is set only after it has been
                // logged.
                if (reinterpret_cast<BriskenEngine*>(e.get()) == h && e->destroyed) ++afterDestroy_;
            }
        }
        calls_.emplace_back(h, line);
    }
    // The hook runs with mutex_ free, so it may use calls or with. It still holds hookMutex_, so
    // it must not call a method that logs, nor setOnCall, because both would wait for the same
    // mutex.
    std::lock_guard<std::mutex> hook(hookMutex_);
    if (onCall_) onCall_(line);
}

void FakeEngineApi::setCreateSucceeds(bool succeeds) {
    std::lock_guard<std::mutex> lock(mutex_);
    createSucceeds_ = succeeds;
}

// The edit is applied to each engine created from now on, before its handle is returned. Engines
// that already exist keep their scripts; use with for those.
void FakeEngineApi::setCreateScript(std::function<void(Script&)> edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    createScript_ = std::move(edit);
}

// Runs the edit while mutex_ is held, so no other thread sees a half-changed script, and the edit
// itself must not call back into the fake. Destroyed engines can still be edited; for an unknown
// handle the edit does not run.
void FakeEngineApi::with(BriskenEngine* h, const std::function<void(Script&)>& edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : engines_) {
        if (reinterpret_cast<BriskenEngine*>(e.get()) == h) edit(e->script);
    }
}

void FakeEngineApi::setOnDestroy(std::function<void(BriskenEngine*)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onDestroy_ = std::move(hook);
}

// Waits for a running hook to finish, because note holds the same mutex while it calls the hook.
// Once this returns, the earlier hook is no longer running and its captures may go.
void FakeEngineApi::setOnCall(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex_);
    onCall_ = std::move(hook);
}

std::vector<std::string> FakeEngineApi::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.second);
    return out;
}

// Selects by handle and keeps the order of the calls. For a created engine the first line is its
// create line, as long as clearCalls has not run since.
std::vector<std::string> FakeEngineApi::callsOf(BriskenEngine* h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
        if (c.first == h) out.push_back(c.second);
    }
    return out;
}

// Empties the log only; the count of calls after destroy keeps its value.
void FakeEngineApi::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Includes destroyed engines, since they stay in the list. A create that was told to fail adds
// nothing.
int FakeEngineApi::createdCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(engines_.size());
}

int FakeEngineApi::destroyedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : engines_) n += e->destroyed ? 1 : 0;
    return n;
}

// An unknown handle gives false, the same answer as a live engine.
bool FakeEngineApi::isDestroyed(BriskenEngine* h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : engines_) {
        if (reinterpret_cast<BriskenEngine*>(e.get()) == h) return e->destroyed;
    }
    return false;
}

// Empty both for an unknown handle and for an engine that has not been destroyed.
std::optional<std::thread::id> FakeEngineApi::destroyThread(BriskenEngine* h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : engines_) {
        if (reinterpret_cast<BriskenEngine*>(e.get()) == h) return e->destroyedOn;
    }
    return std::nullopt;
}

// ---- The engine's side ----

#define VTEST_FIRE(member, ...)                                                                  \
    decltype(Engine::member) fn;                                                                 \
    {                                                                                            \
        std::lock_guard<std::mutex> lock(mutex_);                                                \
        for (auto& e : engines_) {                                                               \
            if (reinterpret_cast<BriskenEngine*>(e.get()) == h && !e->destroyed) fn = e->member; \
        }                                                                                        \
    }                                                                                            \
    if (fn) fn(__VA_ARGS__)

// VTEST_FIRE copies the callback under mutex_ and calls it after the lock is released, on the
// calling thread, so the callback may query the engine or replace itself. With no callback set, or
// on a destroyed or unknown engine, nothing happens.
void FakeEngineApi::fireTrack(BriskenEngine* h, const BriskenTrackInfo& info) {
    VTEST_FIRE(track, info);
}
void FakeEngineApi::fireState(BriskenEngine* h, bool playing, bool paused) {
    // The script is updated before the callback runs, so a receiver that asks isPlaying or
    // isPaused from inside it gets the values it was just told. The script changes even when no
    // callback is set.
    with(h, [&](Script& s) {
        s.playing = playing;
        s.paused = paused;
    });
    VTEST_FIRE(state, playing, paused);
}
void FakeEngineApi::fireVizDelay(BriskenEngine* h, uint32_t rate, float delayMs) {
    VTEST_FIRE(vizDelay, rate, delayMs);
}
void FakeEngineApi::fireError(BriskenEngine* h, const char* code) { VTEST_FIRE(error, code); }
void FakeEngineApi::fireSignalPath(BriskenEngine* h) { VTEST_FIRE(signalPath); }
void FakeEngineApi::fireDeviceChanged(BriskenEngine* h) { VTEST_FIRE(deviceChanged); }
void FakeEngineApi::fireMeshChanged(BriskenEngine* h) { VTEST_FIRE(meshChanged); }
#undef VTEST_FIRE

// Matches on the literal names below; any other kind gives false. Destroy empties the callbacks,
// so a destroyed engine reports false for each of them.
bool FakeEngineApi::hasCallback(BriskenEngine* h, const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : engines_) {
        if (reinterpret_cast<BriskenEngine*>(e.get()) != h) continue;
        if (kind == "track") return static_cast<bool>(e->track);
        if (kind == "state") return static_cast<bool>(e->state);
        if (kind == "vizDelay") return static_cast<bool>(e->vizDelay);
        if (kind == "error") return static_cast<bool>(e->error);
        if (kind == "signalPath") return static_cast<bool>(e->signalPath);
        if (kind == "deviceChanged") return static_cast<bool>(e->deviceChanged);
        if (kind == "meshChanged") return static_cast<bool>(e->meshChanged);
        if (kind == "tap") return e->tap != nullptr;
    }
    return false;
}

// Gives the tap exactly as it was registered, so a test can call it or compare the context. After
// destroy the function is null but the old context is still returned.
std::pair<BriskenTapFn, void*> FakeEngineApi::tapOf(BriskenEngine* h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : engines_) {
        if (reinterpret_cast<BriskenEngine*>(e.get()) == h) return {e->tap, e->tapCtx};
    }
    return {nullptr, nullptr};
}

// Function and context are read under one lock so that they belong to the same setVisualizerTap
// call. The tap then runs unlocked on the calling thread, and the result tells whether there was
// one to run.
bool FakeEngineApi::fireTap(BriskenEngine* h, const float* samples, uint32_t count) {
    BriskenTapFn fn = nullptr;
    void* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : engines_) {
            if (reinterpret_cast<BriskenEngine*>(e.get()) == h && !e->destroyed) {
                fn = e->tap;
                ctx = e->tapCtx;
            }
        }
    }
    if (fn == nullptr) return false;
    fn(samples, count, ctx);
    return true;
}

// Answers the oldest held discovery. With done false the callback stays at the front for more
// batches; with done true it is removed. Given two held calls, firing false then true serves the
// first twice, and the next firing goes to the second. Returns false when none is held.
bool FakeEngineApi::fireDiscovery(BriskenEngine* h, const std::vector<LibraryEntry>& sections,
                                  bool done) {
    LibrariesCallback fn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : engines_) {
            if (reinterpret_cast<BriskenEngine*>(e.get()) != h || e->destroyed) continue;
            if (e->heldDiscovery.empty()) continue;
            fn = e->heldDiscovery.front();
            // Removal happens before the callback runs, so a discovery started from inside it
            // queues up behind the remaining ones instead of disturbing this entry.
            if (done) e->heldDiscovery.erase(e->heldDiscovery.begin());
        }
    }
    if (!fn) return false;
    std::vector<BriskenDiscoveredLibrary> records;
    for (const auto& l : sections) {
        // These records live in a local vector and are freed here after the callback, so they do
        // not touch the live array count. The receiver must copy whatever it wants to keep.
        records.push_back(BriskenDiscoveredLibrary{dup(l.serverName), dup(l.machineId),
                                                   dup(l.sectionKey), dup(l.sectionTitle),
                                                   dup(l.sourceTitle), l.owned, l.service});
    }
    // An empty batch is passed as a null pointer with count 0. That is how a test can report the
    // end with done true and no further sections.
    fn(records.empty() ? nullptr : records.data(), static_cast<int32_t>(records.size()), done);
    for (auto& r : records) {
        std::free(r.server_name);
        std::free(r.machine_id);
        std::free(r.section_key);
        std::free(r.section_title);
        std::free(r.source_title);
    }
    return true;
}

void FakeEngineApi::setLogFilePath(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    logFilePath_ = std::move(path);
}

// Sends a task through the dispatcher installed by setMainDispatcher. Returns false, and drops the
// task, when none is installed.
bool FakeEngineApi::postToMain(std::function<void()> task) {
    BriskenMainPostFn post;
    void* ctx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        post = post_;
        ctx = postCtx_;
    }
    if (post == nullptr) return false;
    // The dispatcher takes a plain function pointer and a void pointer, so the task is moved to
    // the heap. The lambda below runs and then deletes it, so the dispatcher has to call it
    // exactly once: never would leak it, twice would use freed memory.
    auto* boxed = new std::function<void()>(std::move(task));
    post(
        [](void* arg) {
            auto* fn = static_cast<std::function<void()>*>(arg);
            (*fn)();
            delete fn;
        },
        boxed, ctx);
    return true;
}

#define VTEST_PIN(member, ...)                                                                    \
    decltype(Pin::member) fn;                                                                     \
    {                                                                                             \
        std::lock_guard<std::mutex> lock(mutex_);                                                 \
        for (auto& p : pins_) {                                                                   \
            if (reinterpret_cast<PinAuthSession*>(p.get()) == s && !p->destroyed) fn = p->member; \
        }                                                                                         \
    }                                                                                             \
    if (fn) fn(__VA_ARGS__)

// VTEST_PIN follows the same pattern as VTEST_FIRE: copy under the lock, call without it, and stay
// silent for a destroyed or unknown session or an unset callback.
void FakeEngineApi::firePin(PinAuthSession* s, const char* code, const char* pinId) {
    VTEST_PIN(onPin, code, pinId);
}
void FakeEngineApi::fireToken(PinAuthSession* s, const char* token, const char* user) {
    VTEST_PIN(onToken, token, user);
}
// Reaches the handler of the latest pinAuthRequest or pinAuthPoll, since the two share one slot.
void FakeEngineApi::firePinError(PinAuthSession* s, const char* message) {
    VTEST_PIN(onError, message);
}
#undef VTEST_PIN

// ---- Process and life cycle ----

#define VTEST_FAKE_COMMAND_0(method, function) \
    void FakeEngineApi::method(BriskenEngine* h) { enter(h, #method); }
#define VTEST_FAKE_COMMAND_1(method, function, A) \
    void FakeEngineApi::method(BriskenEngine* h, A a) { enter(h, #method, a); }
#define VTEST_FAKE_COMMAND_2(method, function, A, B) \
    void FakeEngineApi::method(BriskenEngine* h, A a, B b) { enter(h, #method, a, b); }
// Expands the command list with one macro for each argument count. Each command becomes a method
// that only logs its own name and arguments and leaves the script alone; the function entry of the
// list is not used here. A test that needs a command to have an effect has to change the script
// itself.
VORLIND_ENGINE_COMMANDS(VTEST_FAKE_COMMAND_0, VTEST_FAKE_COMMAND_1, VTEST_FAKE_COMMAND_2)
#undef VTEST_FAKE_COMMAND_0
#undef VTEST_FAKE_COMMAND_1
#undef VTEST_FAKE_COMMAND_2

void FakeEngineApi::setMainDispatcher(BriskenMainPostFn post, void* ctx) {
    note(nullptr, "setMainDispatcher");
    // Taken only after note has returned, since note locks mutex_ too. Function and context change
    // together, so postToMain cannot pair a new function with an old context.
    std::lock_guard<std::mutex> lock(mutex_);
    post_ = post;
    postCtx_ = ctx;
}
void FakeEngineApi::setLogAppName(const char* name) { enter(nullptr, "setLogAppName", name); }
void FakeEngineApi::log(int32_t level, const char* tag, const char* text) {
    enter(nullptr, "log", level, tag, text);
}
std::string FakeEngineApi::getLogFilePath() {
    enter(nullptr, "getLogFilePath");
    std::lock_guard<std::mutex> lock(mutex_);
    return logFilePath_;
}
// A fixed value, so tests can compare against it.
std::optional<std::string> FakeEngineApi::clientIdentifier() {
    enter(nullptr, "clientIdentifier");
    return std::string("vorlind-00000000000000000000000000000000");
}
bool FakeEngineApi::setAccountService(const char* a, const char* b) {
    enter(nullptr, "setAccountService", a, b);
    return true;
}
bool FakeEngineApi::setCloudPrefsService(const char* a, const char* b) {
    enter(nullptr, "setCloudPrefsService", a, b);
    return true;
}

// Makes an engine, applies the create script and logs the configuration, with null strings written
// as null. Returns null for a null config or when setCreateSucceeds(false) is in force.
BriskenEngine* FakeEngineApi::create(const BriskenConfig* config) {
    if (config == nullptr) {
        note(nullptr, "create null");
        return nullptr;
    }
    std::ostringstream line;
    line << "create " << (config->server_url ? config->server_url : "null") << ' '
         << (config->token ? config->token : "null") << ' '
         << (config->preferred_machine_id ? config->preferred_machine_id : "null") << ' '
         << config->audio_buffer_ms << ' ' << config->mixer_buffer_ms << ' '
         << config->decoder_buffer_kb << ' ' << config->max_mixer_inputs << ' '
         << (config->enable_disk_cache ? "true" : "false");
    BriskenEngine* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (createSucceeds_) {
            engines_.push_back(std::make_unique<Engine>());
            // Runs under mutex_, so the create script must not call the fake.
            if (createScript_) createScript_(engines_.back()->script);
            h = reinterpret_cast<BriskenEngine*>(engines_.back().get());
        }
    }
    // Unlike the other methods this logs after the work, because the handle does not exist earlier
    // and the line has to be filed under it. A failed create is filed under null.
    note(h, line.str());
    return h;
}

// Logs, runs the onDestroy hook, then marks the engine and takes its callbacks away. A null,
// unknown or already destroyed handle is logged but does nothing more, so the hook does not run
// again for a second destroy.
void FakeEngineApi::destroy(BriskenEngine* h) {
    Engine* e = enter(h, "destroy");
    if (e == nullptr) return;
    std::function<void(BriskenEngine*)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = onDestroy_;
    }
    // Called with no lock held and before the engine is marked. The hook can therefore still use
    // the handle, and its calls are answered normally and not counted as made after destroy.
    if (hook) hook(h);
    // Declared outside the locked block so that the callbacks and whatever they captured are
    // destroyed after mutex_ is released. A capture whose destructor calls the fake would
    // otherwise lock up.
    Engine released;  // the engine's callbacks go as its destroy notifiers would release them
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mark and the swaps share one lock, so a fire method sees either a live engine with
        // its callbacks or a destroyed one.
        e->destroyed = true;
        e->destroyedOn = std::this_thread::get_id();
        std::swap(released.track, e->track);
        std::swap(released.state, e->state);
        std::swap(released.vizDelay, e->vizDelay);
        std::swap(released.error, e->error);
        std::swap(released.signalPath, e->signalPath);
        std::swap(released.deviceChanged, e->deviceChanged);
        std::swap(released.meshChanged, e->meshChanged);
        std::swap(released.heldDiscovery, e->heldDiscovery);
        e->tap = nullptr;
    }
}

// ---- Callbacks ----

#define VTEST_SET(member, name)                         \
    Engine* e = enter(h, name, fn ? "set" : "cleared"); \
    if (e == nullptr) return;                           \
    decltype(Engine::member) old;                       \
    {                                                   \
        std::lock_guard<std::mutex> lock(mutex_);       \
        old = std::exchange(e->member, std::move(fn));  \
    }

// VTEST_SET logs "set" or "cleared", then swaps the new callback in under mutex_. The replaced one
// sits in a variable outside the locked block, so its captures are released after the unlock. On a
// destroyed engine the new callback is simply dropped.
void FakeEngineApi::setTrackCallback(BriskenEngine* h, TrackCallback fn) {
    VTEST_SET(track, "setTrackCallback");
}
void FakeEngineApi::setStateCallback(BriskenEngine* h, StateCallback fn) {
    VTEST_SET(state, "setStateCallback");
}
void FakeEngineApi::setVizAudioDelayCallback(BriskenEngine* h, VizDelayCallback fn) {
    VTEST_SET(vizDelay, "setVizAudioDelayCallback");
}
void FakeEngineApi::setErrorCallback(BriskenEngine* h, ErrorCallback fn) {
    VTEST_SET(error, "setErrorCallback");
}
void FakeEngineApi::setSignalPathCallback(BriskenEngine* h, NotifyCallback fn) {
    VTEST_SET(signalPath, "setSignalPathCallback");
}
void FakeEngineApi::setDeviceChangedCallback(BriskenEngine* h, NotifyCallback fn) {
    VTEST_SET(deviceChanged, "setDeviceChangedCallback");
}
void FakeEngineApi::setMeshChangedCallback(BriskenEngine* h, NotifyCallback fn) {
    VTEST_SET(meshChanged, "setMeshChangedCallback");
}
#undef VTEST_SET

// Stores a bare function pointer and context without owning either, so the caller must keep the
// context alive for as long as the tap can fire.
void FakeEngineApi::setVisualizerTap(BriskenEngine* h, BriskenTapFn fn, void* ctx) {
    Engine* e = enter(h, "setVisualizerTap", fn != nullptr ? "set" : "cleared");
    if (e == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    e->tap = fn;
    e->tapCtx = ctx;
}

// ---- Session, services and transport ----

#define VTEST_READ(expr, neutral)             \
    if (e == nullptr) return neutral;         \
    std::lock_guard<std::mutex> lock(mutex_); \
    return e->script.expr

// VTEST_READ expects a local named e. It returns the given neutral value when e is null; otherwise
// it copies the script field under mutex_, and the copy is made before the lock is released.
bool FakeEngineApi::restoreSession(BriskenEngine* h) {
    Engine* e = enter(h, "restoreSession");
    VTEST_READ(restoreSessionSucceeds, false);
}
uint32_t FakeEngineApi::getCachedPositionMs(BriskenEngine* h) {
    Engine* e = enter(h, "getCachedPositionMs");
    VTEST_READ(cachedPositionMs, 0u);
}
void FakeEngineApi::startCompanion(BriskenEngine* h) { enter(h, "startCompanion"); }
void FakeEngineApi::setMasterVolume(BriskenEngine* h, uint8_t percent) {
    Engine* e = enter(h, "setMasterVolume", static_cast<int>(percent));
    if (e == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Written back to the script so that getMasterVolume returns what was set. The value is not
    // limited to 100 here.
    e->script.masterVolume = percent;
}

// ---- Polled state ----

uint8_t FakeEngineApi::getMasterVolume(BriskenEngine* h) {
    Engine* e = enter(h, "getMasterVolume");
    // A missing engine reports full volume rather than zero.
    if (e == nullptr) return 100;
    std::lock_guard<std::mutex> lock(mutex_);
    return e->script.masterVolume;
}

bool FakeEngineApi::isPlaying(BriskenEngine* h) {
    Engine* e = enter(h, "isPlaying");
    VTEST_READ(playing, false);
}
bool FakeEngineApi::isPaused(BriskenEngine* h) {
    Engine* e = enter(h, "isPaused");
    VTEST_READ(paused, false);
}
uint32_t FakeEngineApi::getPositionMs(BriskenEngine* h) {
    Engine* e = enter(h, "getPositionMs");
    VTEST_READ(positionMs, 0u);
}
int32_t FakeEngineApi::getMixerFillPct(BriskenEngine* h) {
    Engine* e = enter(h, "getMixerFillPct");
    VTEST_READ(mixerFillPct, 0);
}
// The output is reset before the engine is checked, so a caller with a destroyed engine reads an
// empty record and not leftovers. A null output is still logged.
void FakeEngineApi::getBufferingInfo(BriskenEngine* h, BriskenBufferingInfo* out) {
    Engine* e = enter(h, "getBufferingInfo");
    if (out == nullptr) return;
    *out = BriskenBufferingInfo{};
    if (e == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = e->script.buffering;
}
void FakeEngineApi::getCacheStats(BriskenEngine* h, BriskenCacheStats* out) {
    Engine* e = enter(h, "getCacheStats");
    if (out == nullptr) return;
    *out = BriskenCacheStats{};
    if (e == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = e->script.cacheStats;
}
std::string FakeEngineApi::getServerUrl(BriskenEngine* h) {
    Engine* e = enter(h, "getServerUrl");
    VTEST_READ(serverUrl, std::string());
}
std::string FakeEngineApi::getAuthToken(BriskenEngine* h) {
    Engine* e = enter(h, "getAuthToken");
    VTEST_READ(authToken, std::string());
}
// Fills at most max records and returns how many were written: 5 scripted tracks with max 3 give
// 3. A max below 1 or a null output returns 0.
int32_t FakeEngineApi::getUpcomingTracks(BriskenEngine* h, BriskenUpcomingTrack* out, int32_t max) {
    Engine* e = enter(h, "getUpcomingTracks", max);
    if (e == nullptr || out == nullptr || max < 1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // The records carry bare pointers into these strings. Pointing at a private copy keeps them
    // valid after the unlock and after a script edit, until the next call for this engine replaces
    // the copy. Pointing into the script would let with() invalidate them.
    e->upcomingStore = e->script.upcoming;
    const int32_t n = std::min<int32_t>(max, static_cast<int32_t>(e->upcomingStore.size()));
    for (int32_t i = 0; i < n; ++i) {
        const Upcoming& u = e->upcomingStore[i];
        out[i] = BriskenUpcomingTrack{u.title.c_str(),     u.artist.c_str(),    u.album.c_str(),
                                      u.thumbPath.c_str(), u.machineId.c_str(), u.durationMs,
                                      u.queueIndex,        u.diskCachedBytes,   u.fileSize,
                                      u.fullyCached};
    }
    return n;
}
// Plain floats are copied to the caller, so no stored copy is needed as it is for the tracks.
int32_t FakeEngineApi::getSeekprint(BriskenEngine* h, float* out, int32_t max) {
    Engine* e = enter(h, "getSeekprint", max);
    if (e == nullptr || out == nullptr || max < 1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& values = e->script.seekprint;
    const int32_t n = std::min<int32_t>(max, static_cast<int32_t>(values.size()));
    std::copy(values.begin(), values.begin() + n, out);
    return n;
}
// With a destroyed engine the output is left untouched, unlike getBufferingInfo, so the caller has
// to initialise it. Stages beyond stage_count are not written either.
void FakeEngineApi::getSignalPath(BriskenEngine* h, BriskenSignalPath* out) {
    Engine* e = enter(h, "getSignalPath");
    if (e == nullptr || out == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    e->pathStore = e->script.signalPath;
    // Scripted stages beyond the fixed size of the output array are left out.
    const int32_t n =
        std::min<int32_t>(BRISKEN_SIGNAL_PATH_STAGES, static_cast<int32_t>(e->pathStore.size()));
    for (int32_t i = 0; i < n; ++i) {
        const Stage& st = e->pathStore[i];
        // The whole stage is copied first and its two text pointers are replaced afterwards; the
        // other order would overwrite them. An unset label or detail becomes null, while an empty
        // one stays an empty string.
        out->stages[i] = st.stage;
        out->stages[i].label = st.label ? st.label->c_str() : nullptr;
        out->stages[i].detail = st.detail ? st.detail->c_str() : nullptr;
    }
    out->stage_count = n;
}
uint32_t FakeEngineApi::getMixerSampleRate(BriskenEngine* h) {
    Engine* e = enter(h, "getMixerSampleRate");
    VTEST_READ(mixerSampleRate, 0u);
}
float FakeEngineApi::getAudioLatencyMs(BriskenEngine* h) {
    Engine* e = enter(h, "getAudioLatencyMs");
    VTEST_READ(audioLatencyMs, 0.0f);
}

// ---- Output devices ----

int32_t FakeEngineApi::getOutputDevices(BriskenEngine* h, BriskenAudioDevice* out, int32_t max) {
    Engine* e = enter(h, "getOutputDevices", max);
    if (e == nullptr || out == nullptr || max < 1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    e->deviceStore = e->script.devices;
    const int32_t n = std::min<int32_t>(max, static_cast<int32_t>(e->deviceStore.size()));
    for (int32_t i = 0; i < n; ++i) {
        const Device& d = e->deviceStore[i];
        BriskenAudioDevice& r = out[i];
        // Clears the record first, so format slots beyond format_count are zero and not whatever
        // the caller had there.
        r = BriskenAudioDevice{};
        r.uid = d.uid.c_str();
        r.name = d.name.c_str();
        r.transport_type = d.transportType;
        r.is_default = d.isDefault;
        // The formats of each device are limited separately to the fixed array in the record;
        // extra scripted ones are dropped.
        const int32_t formats =
            std::min<int32_t>(BRISKEN_DEVICE_FORMATS, static_cast<int32_t>(d.formats.size()));
        for (int32_t k = 0; k < formats; ++k) r.formats[k] = d.formats[k];
        r.format_count = formats;
    }
    return n;
}
std::string FakeEngineApi::getOutputDeviceUid(BriskenEngine* h) {
    Engine* e = enter(h, "getOutputDeviceUid");
    VTEST_READ(outputDeviceUid, std::string());
}
// Sample rate, bit depth and float flag are only logged, so tests check them in the call log. A
// refusal returns before the script changes, which leaves the earlier device selected.
bool FakeEngineApi::setOutputDevice(BriskenEngine* h, const char* uid, uint32_t sampleRate,
                                    uint8_t bitsPerSample, bool isFloat) {
    Engine* e = enter(h, "setOutputDevice", uid, sampleRate, bitsPerSample, isFloat);
    if (e == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!e->script.setOutputDeviceAccepts) return false;
    const std::string chosen = uid != nullptr ? uid : "";
    // A null or empty uid selects the default device and is stored as "default", which
    // getOutputDeviceUid then reports.
    e->script.outputDeviceUid = chosen.empty() ? "default" : chosen;
    return true;
}

// ---- Servers and libraries ----

vorlind::FlatArray<BriskenServer> FakeEngineApi::getServers(BriskenEngine* h) {
    Engine* e = enter(h, "getServers");
    if (e == nullptr) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& list = e->script.servers;
    if (list.empty()) return {};
    auto* array = allocArray<BriskenServer>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        array[i] =
            BriskenServer{dup(list[i].name), dup(list[i].machineId), dup(list[i].sourceTitle),
                          list[i].owned,     list[i].service,        list[i].connected};
    }
    return vorlind::FlatArray<BriskenServer>(array, static_cast<int32_t>(list.size()), freeServers);
}
// Leaves two lines in the log, refreshServers followed by getServers, because it answers through
// the public method. Tests that compare the exact log must expect both.
vorlind::FlatArray<BriskenServer> FakeEngineApi::refreshServers(BriskenEngine* h) {
    enter(h, "refreshServers");
    return getServers(h);
}
// On success the id becomes what getMachineId returns. It is not looked up in the scripted
// servers, so an id that is not listed connects too, and the server URL and token stay as
// scripted.
bool FakeEngineApi::connectServer(BriskenEngine* h, const char* machineId) {
    Engine* e = enter(h, "connectServer", machineId);
    if (e == nullptr || machineId == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!e->script.connectServerSucceeds) return false;
    e->script.machineId = machineId;
    return true;
}
std::string FakeEngineApi::getMachineId(BriskenEngine* h) {
    Engine* e = enter(h, "getMachineId");
    VTEST_READ(machineId, std::string());
}
// Uses find instead of the index operator, so asking for an unknown machine adds no entry to the
// map. Unknown id, null id and missing engine all give an empty string.
std::string FakeEngineApi::getServerUrlFor(BriskenEngine* h, const char* machineId) {
    Engine* e = enter(h, "getServerUrlFor", machineId);
    if (e == nullptr || machineId == nullptr) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = e->script.serverUrlFor.find(machineId);
    return it != e->script.serverUrlFor.end() ? it->second : std::string();
}
std::string FakeEngineApi::getAuthTokenFor(BriskenEngine* h, const char* machineId) {
    Engine* e = enter(h, "getAuthTokenFor", machineId);
    if (e == nullptr || machineId == nullptr) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = e->script.authTokenFor.find(machineId);
    return it != e->script.authTokenFor.end() ? it->second : std::string();
}
// Takes one of two paths. If the script holds discovery, the callback is queued for fireDiscovery
// and this returns at once; otherwise the scripted library cache is delivered before this returns,
// on the calling thread. An engine that is destroyed or unknown still gets its callback, with
// null, count 0 and done true.
void FakeEngineApi::discoverLibrariesStreaming(BriskenEngine* h, LibrariesCallback fn) {
    Engine* e = enter(h, "discoverLibrariesStreaming");
    if (!fn) return;
    std::vector<LibraryEntry> list;
    if (e != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (e->script.holdDiscovery) {
            e->heldDiscovery.push_back(std::move(fn));
            return;
        }
        // Copied so that the callback can run without mutex_ and the records below can point into
        // strings that a script edit cannot touch.
        list = e->script.libraryCache;
    }
    std::vector<BriskenDiscoveredLibrary> records;
    for (const auto& l : list) {
        // The record fields are char pointers without const, hence the casts. The strings belong
        // to the local list, so the receiver must neither free them nor keep them after the
        // callback returns.
        records.push_back(BriskenDiscoveredLibrary{
            const_cast<char*>(l.serverName.c_str()), const_cast<char*>(l.machineId.c_str()),
            const_cast<char*>(l.sectionKey.c_str()), const_cast<char*>(l.sectionTitle.c_str()),
            const_cast<char*>(l.sourceTitle.c_str()), l.owned, l.service});
    }
    // The whole list at once, as one server finishing last would give it.
    fn(records.empty() ? nullptr : records.data(), static_cast<int32_t>(records.size()), true);
}
// Reads the same scripted list as discovery, but hands out owned copies that freeLibraries
// releases. An empty list and a missing engine both give an empty array.
vorlind::FlatArray<BriskenDiscoveredLibrary> FakeEngineApi::loadLibraryCache(BriskenEngine* h) {
    Engine* e = enter(h, "loadLibraryCache");
    if (e == nullptr) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& list = e->script.libraryCache;
    if (list.empty()) return {};
    auto* array = allocArray<BriskenDiscoveredLibrary>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const LibraryEntry& l = list[i];
        array[i] = BriskenDiscoveredLibrary{
            dup(l.serverName),  dup(l.machineId), dup(l.sectionKey), dup(l.sectionTitle),
            dup(l.sourceTitle), l.owned,          l.service};
    }
    return vorlind::FlatArray<BriskenDiscoveredLibrary>(array, static_cast<int32_t>(list.size()),
                                                        freeLibraries);
}

// ---- Settings ----

std::optional<std::string> FakeEngineApi::getPlayerName(BriskenEngine* h) {
    Engine* e = enter(h, "getPlayerName");
    VTEST_READ(playerName, std::nullopt);
}
// A null name is logged and otherwise ignored, so it does not unset the name. An empty string is
// stored as a real, empty name.
void FakeEngineApi::setPlayerName(BriskenEngine* h, const char* name) {
    Engine* e = enter(h, "setPlayerName", name);
    if (e == nullptr || name == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    e->script.playerName = name;
}
// Each output pointer is optional. The values are gathered first and written at the end, so a
// missing engine gives zeros in whichever outputs were passed.
void FakeEngineApi::getCacheStatsSummary(BriskenEngine* h, uint64_t* totalBytes,
                                         uint64_t* limitBytes, int32_t* fileCount) {
    Engine* e = enter(h, "getCacheStatsSummary");
    uint64_t total = 0, limit = 0;
    int32_t files = 0;
    if (e != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        total = e->script.cacheTotalBytes;
        limit = e->script.cacheLimitBytes;
        files = e->script.cacheFileCount;
    }
    if (totalBytes) *totalBytes = total;
    if (limitBytes) *limitBytes = limit;
    if (fileCount) *fileCount = files;
}

// ---- Mesh and live stream ----

vorlind::FlatArray<BriskenMeshSpeaker> FakeEngineApi::getMeshSpeakers(BriskenEngine* h) {
    Engine* e = enter(h, "getMeshSpeakers");
    if (e == nullptr) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& list = e->script.speakers;
    if (list.empty()) return {};
    auto* array = allocArray<BriskenMeshSpeaker>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SpeakerEntry& m = list[i];
        array[i] = BriskenMeshSpeaker{dup(m.uuid), dup(m.name), dup(m.address), m.alive,
                                      m.isLocal,   m.isSending, m.volume};
    }
    return vorlind::FlatArray<BriskenMeshSpeaker>(array, static_cast<int32_t>(list.size()),
                                                  freeSpeakers);
}
// The arguments are only logged. Success sets the flag that ovraIsRunning returns; a scripted
// failure leaves the flag as it was.
bool FakeEngineApi::ovraStart(BriskenEngine* h, int32_t port, int32_t bufferMs, const char* group) {
    Engine* e = enter(h, "ovraStart", port, bufferMs, group);
    if (e == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!e->script.ovraStartSucceeds) return false;
    e->script.ovraRunning = true;
    return true;
}
bool FakeEngineApi::ovraIsRunning(BriskenEngine* h) {
    Engine* e = enter(h, "ovraIsRunning");
    VTEST_READ(ovraRunning, false);
}
void FakeEngineApi::ovraGetStats(BriskenEngine* h, BriskenOvraStats* out) {
    Engine* e = enter(h, "ovraGetStats");
    if (out == nullptr) return;
    *out = BriskenOvraStats{};
    if (e == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = e->script.ovraStats;
}
// Copies eight texts into buffers that all have the same size, plus three optional numbers.
// Returns false when there is no engine, no scripted metadata, or neither a title nor a track id;
// a title alone is enough.
bool FakeEngineApi::ovraGetMetadata(BriskenEngine* h, char* source, char* trackId, char* title,
                                    char* artist, char* album, char* thumb, char* queueSource,
                                    char* queueId, int32_t size, uint32_t* positionMs,
                                    uint32_t* durationMs, uint8_t* playbackState) {
    Engine* e = enter(h, "ovraGetMetadata", size);
    // The order must match texts further down, because the copy loop pairs the two arrays by
    // index.
    char* const buffers[] = {source, trackId, title, artist, album, thumb, queueSource, queueId};
    for (char* buffer : buffers) {
        // All outputs are cleared before any early return, so a false result leaves empty strings
        // and zeros and no text from an earlier call.
        if (buffer != nullptr && size >= 1) buffer[0] = '\0';
    }
    if (positionMs) *positionMs = 0;
    if (durationMs) *durationMs = 0;
    if (playbackState) *playbackState = 0;
    if (e == nullptr) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& m = e->script.ovraMetadata;
    if (!m || (m->title.empty() && m->trackId.empty())) return false;
    const std::string* texts[] = {&m->source, &m->trackId, &m->title,       &m->artist,
                                  &m->album,  &m->thumb,   &m->queueSource, &m->queueId};
    for (int i = 0; i < 8; ++i) {
        // Skips buffers the caller did not ask for. The size check also protects the subtraction
        // below: with size 0, size - 1 would turn into a huge unsigned length.
        if (buffers[i] == nullptr || size < 1) continue;
        // Leaves one byte for the terminator. With size 4 and the title "Hello", n is the smaller
        // of 5 and 3, so the buffer receives "Hel" and a closing zero.
        const std::size_t n =
            std::min<std::size_t>(texts[i]->size(), static_cast<std::size_t>(size - 1));
        std::memcpy(buffers[i], texts[i]->data(), n);
        buffers[i][n] = '\0';
    }
    if (positionMs) *positionMs = m->positionMs;
    if (durationMs) *durationMs = m->durationMs;
    if (playbackState) *playbackState = m->playbackState;
    return true;
}
// There is no art to script here: the answer is null with both sizes set to zero.
const uint8_t* FakeEngineApi::osdMeshTakeArt(BriskenEngine* h, int32_t* width, int32_t* height) {
    enter(h, "osdMeshTakeArt");
    if (width) *width = 0;
    if (height) *height = 0;
    return nullptr;
}
// Hands out the scripted values once. Returns -1 when there is nothing to take or the arguments
// are unusable, and 0 when an empty set was scripted, so callers can tell the two apart.
int32_t FakeEngineApi::osdMeshTakeSeekprint(BriskenEngine* h, float* out, int32_t max) {
    Engine* e = enter(h, "osdMeshTakeSeekprint", max);
    if (e == nullptr || out == nullptr || max <= 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!e->script.meshSeekprint) return -1;
    // Taking the values empties the script even if they do not all fit. With 5 values and max 3
    // the caller gets 3, the other 2 are gone, and the next call returns -1 until a test scripts
    // new ones.
    const std::vector<float> values = std::move(*e->script.meshSeekprint);
    e->script.meshSeekprint.reset();
    const int32_t n = std::min<int32_t>(max, static_cast<int32_t>(values.size()));
    std::copy(values.begin(), values.begin() + n, out);
    return n;
}

// ---- Artwork, palettes, caches, cloud preferences ----

std::optional<std::string> FakeEngineApi::artworkBaseDir(BriskenEngine* h) {
    Engine* e = enter(h, "artworkBaseDir");
    VTEST_READ(artworkBaseDir, std::nullopt);
}
// Returns the scripted result only; the cache figures that the other getters report do not change.
BriskenClearStats FakeEngineApi::clearCaches(BriskenEngine* h) {
    Engine* e = enter(h, "clearCaches");
    std::lock_guard<std::mutex> lock(mutex_);
    return e != nullptr ? e->script.clearStats : BriskenClearStats{};
}
void FakeEngineApi::cloudPrefsPush(const char* token, const char* key, const char* valueJson,
                                   int64_t updatedAt) {
    // Logs only whether a token was passed, so the expected line does not depend on its value.
    enter(nullptr, "cloudPrefsPush", token != nullptr ? "token" : "null", key, valueJson,
          updatedAt);
}
// The outputs are not written, so the caller keeps whatever it put in them, and the result is 0
// each time.
uint8_t FakeEngineApi::cloudPrefsPull(const char* token, const char* key, int64_t localUpdatedAt,
                                      std::string& outJson, int64_t& outUpdatedAt) {
    enter(nullptr, "cloudPrefsPull", token != nullptr ? "token" : "null", key, localUpdatedAt);
    (void)outJson;
    (void)outUpdatedAt;
    return 0;
}
#undef VTEST_READ

// ---- PIN sign-in ----

PinAuthSession* FakeEngineApi::pinAuthCreate(const char* clientId, const char* ignored,
                                             const char* version, const char* deviceName,
                                             const char* platform) {
    enter(nullptr, "pinAuthCreate", clientId, ignored, version, deviceName, platform);
    std::lock_guard<std::mutex> lock(mutex_);
    pins_.push_back(std::make_unique<Pin>());
    return reinterpret_cast<PinAuthSession*>(pins_.back().get());
}
// Stores the callbacks and returns; nothing is answered until a test uses firePin or firePinError.
// For a destroyed or unknown session the call is logged and the callbacks are dropped.
void FakeEngineApi::pinAuthRequest(PinAuthSession* s, bool strong, PinCallback onPin,
                                   MessageCallback onError) {
    enter(nullptr, "pinAuthRequest", strong);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : pins_) {
        if (reinterpret_cast<PinAuthSession*>(p.get()) != s || p->destroyed) continue;
        p->onPin = std::move(onPin);
        p->onError = std::move(onError);
    }
}
void FakeEngineApi::pinAuthPoll(PinAuthSession* s, const char* pinId, TokenCallback onToken,
                                MessageCallback onError) {
    enter(nullptr, "pinAuthPoll", pinId);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : pins_) {
        if (reinterpret_cast<PinAuthSession*>(p.get()) != s || p->destroyed) continue;
        // Leaves onPin from the request in place but replaces its error handler, so errors fired
        // from now on go to the poll's handler.
        p->onToken = std::move(onToken);
        p->onError = std::move(onError);
    }
}
// Builds the address from the code alone, inserted as it is. The session is checked only for null.
std::string FakeEngineApi::pinAuthUrl(PinAuthSession* s, const char* code) {
    enter(nullptr, "pinAuthUrl", code);
    if (s == nullptr || code == nullptr) return {};
    return std::string("https://sign-in.invalid/auth#?code=") + code;
}
// Only logged: the session keeps its callbacks, so a test can still fire a late PIN or token after
// a cancel.
void FakeEngineApi::pinAuthCancel(PinAuthSession* s) {
    enter(nullptr, "pinAuthCancel");
    (void)s;
}
void FakeEngineApi::pinAuthDestroy(PinAuthSession* s) {
    enter(nullptr, "pinAuthDestroy");
    // Declared before the lock on purpose. Locals are destroyed in reverse order, so mutex_ is
    // released first and the callbacks with their captures go afterwards, when their destructors
    // may call the fake again.
    Pin released;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : pins_) {
        if (reinterpret_cast<PinAuthSession*>(p.get()) != s) continue;
        // The entry stays in the list, so later calls with this handle find it marked and skip it.
        // A second destroy swaps empty callbacks and changes nothing.
        p->destroyed = true;
        std::swap(released.onPin, p->onPin);
        std::swap(released.onToken, p->onToken);
        std::swap(released.onError, p->onError);
    }
}

}  // namespace vtest
