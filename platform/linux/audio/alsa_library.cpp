#include "platform/linux/audio/alsa_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace platform::audio {

namespace {

constexpr const char* kAlsaLibrary = "libasound.so.2";

void silentErrorHandler(const char*, int, const char*, int, const char*, ...) {}

struct Loaded {
    AlsaLibrary library;
    bool ok = false;
    std::string error;
};

// dlsym gives each name's default version, the one a link against the library binds
// (for the hw_params getters and setters, the current API rather than the 0.9 one).
template <typename F>
bool bindEntry(void* handle, F& slot, const char* name, std::string& error) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot) return true;
    if (error.empty()) error = std::string(kAlsaLibrary) + " has no " + name;
    return false;
}

const Loaded& loaded() {
    static Loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = dlopen(kAlsaLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = dlerror();
            l.error = std::string("cannot load ") + kAlsaLibrary + ": " + (why ? why : "?");
            return;
        }
        bool ok = true;
#define VORLIND_ALSA_BIND(name) ok = bindEntry(h, l.library.name, #name, l.error) && ok;
        VORLIND_ALSA_ENTRY_POINTS(VORLIND_ALSA_BIND)
#undef VORLIND_ALSA_BIND
        ok = bindEntry(h, l.library.config, "snd_config", l.error) && ok;
        if (!ok) return;  // the library stays open; nothing of it is called
        l.library.snd_lib_error_set_handler(silentErrorHandler);
        l.ok = true;  // open for the life of the process, as a linked library would be
    });
    return l;
}

}  // namespace

const AlsaLibrary* alsaLibrary() {
    const Loaded& l = loaded();
    return l.ok ? &l.library : nullptr;
}

const char* alsaLibraryError() { return loaded().error.c_str(); }

}  // namespace platform::audio
