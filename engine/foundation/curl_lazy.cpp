// libcurl, loaded by the first call into it rather than with the program. It and the
// libraries it brings (HTTP/2, SSH, LDAP, RTMP, SASL, PSL, zstd) cost about 0.8 MiB of
// resident pages in every process that links them, also one that only ever plays local
// files. The functions the engine calls are defined here under libcurl's own names and
// forward to the library, which is opened once, on the first of them.
//
// Threads: any; the library is opened under a once flag and its entry points are only read
// after that.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Each exported function asks curlApi() for the table of entry points, then either calls through
// the matching slot or returns a failure value of its own. The first such call opens the library
// and fills the table; later ones find it ready, and a failed load is not tried again. One flag
// covers the whole table, so a library that lacks a single entry counts as absent. Callers see
// that as null handles, error codes or a call that does nothing. The two option setters go through
// forwardOption, which reads the argument with the type its option number calls for.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Slots are null until curlApi() binds them. When one entry is missing the others are still
// filled, so a forwarder has to test loaded, not its own slot.
struct Api {
    bool loaded = false;
    CURLcode (*globalInit)(long) = nullptr;
    curl_version_info_data* (*versionInfo)(CURLversion) = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    void (*easyReset)(CURL*) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    // The ellipsis has to stay in this pointer type: some platforms pass variadic arguments
    // differently from fixed ones, and a fixed third parameter would then put the value where the
    // library does not look.
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode) = nullptr;
    void (*free)(void*) = nullptr;
    curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
    void (*slistFreeAll)(curl_slist*) = nullptr;
    CURLM* (*multiInit)() = nullptr;
    CURLMcode (*multiCleanup)(CURLM*) = nullptr;
    CURLMcode (*multiAddHandle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multiRemoveHandle)(CURLM*, CURL*) = nullptr;
    CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...) = nullptr;
    CURLMcode (*multiAssign)(CURLM*, curl_socket_t, void*) = nullptr;
    CURLMcode (*multiPerform)(CURLM*, int*) = nullptr;
    CURLMcode (*multiSocketAction)(CURLM*, curl_socket_t, int, int*) = nullptr;
    CURLMcode (*multiWait)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
    CURLMcode (*multiPoll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
    CURLMcode (*multiWakeup)(CURLM*) = nullptr;
    CURLMsg* (*multiInfoRead)(CURLM*, int*) = nullptr;
    const char* (*multiStrerror)(CURLMcode) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*urlCleanup)(CURLU*) = nullptr;
    CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
};

// The slot's declared type decides the cast, and the compiler cannot compare it with the library's
// real function. A signature in Api must therefore match curl.h exactly. A missing symbol leaves
// the slot null and is named on stderr.
template <typename F>
bool bindEntry(void* handle, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot) return true;
    std::fprintf(stderr, "vorlind: %s has no %s\n", kCurlLibrary, name);
    return false;
}

// Threads that arrive while the library is being opened wait in call_once and then see all its
// writes, which is why the returned table needs no lock. The lambda returns normally on failure
// too, and that uses up the flag: the process stays without libcurl until it ends.
const Api& curlApi() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        // Not the logger: it may not be running yet, and this must not wait on anything.
        void* h = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
        // RTLD_NOW makes a function the library cannot resolve fail here rather than in the middle
        // of a later call. RTLD_LOCAL keeps the library's names out of the global scope, as the
        // same names are defined below.
        if (!h) {
            std::fprintf(stderr, "vorlind: cannot load %s: %s\n", kCurlLibrary, dlerror());
            return;
        }
        bool ok = bindEntry(h, a.globalInit, "curl_global_init");
        // The bind stands left of && so that it runs even when ok is already false. With two
        // entries missing, both are reported and ok still ends false.
        ok = bindEntry(h, a.versionInfo, "curl_version_info") && ok;
        ok = bindEntry(h, a.easyInit, "curl_easy_init") && ok;
        ok = bindEntry(h, a.easyCleanup, "curl_easy_cleanup") && ok;
        ok = bindEntry(h, a.easyReset, "curl_easy_reset") && ok;
        ok = bindEntry(h, a.easyPerform, "curl_easy_perform") && ok;
        ok = bindEntry(h, a.easySetopt, "curl_easy_setopt") && ok;
        ok = bindEntry(h, a.easyGetinfo, "curl_easy_getinfo") && ok;
        ok = bindEntry(h, a.easyStrerror, "curl_easy_strerror") && ok;
        ok = bindEntry(h, a.free, "curl_free") && ok;
        ok = bindEntry(h, a.slistAppend, "curl_slist_append") && ok;
        ok = bindEntry(h, a.slistFreeAll, "curl_slist_free_all") && ok;
        ok = bindEntry(h, a.multiInit, "curl_multi_init") && ok;
        ok = bindEntry(h, a.multiCleanup, "curl_multi_cleanup") && ok;
        ok = bindEntry(h, a.multiAddHandle, "curl_multi_add_handle") && ok;
        ok = bindEntry(h, a.multiRemoveHandle, "curl_multi_remove_handle") && ok;
        ok = bindEntry(h, a.multiSetopt, "curl_multi_setopt") && ok;
        ok = bindEntry(h, a.multiAssign, "curl_multi_assign") && ok;
        ok = bindEntry(h, a.multiPerform, "curl_multi_perform") && ok;
        ok = bindEntry(h, a.multiSocketAction, "curl_multi_socket_action") && ok;
        ok = bindEntry(h, a.multiWait, "curl_multi_wait") && ok;
        ok = bindEntry(h, a.multiPoll, "curl_multi_poll") && ok;
        ok = bindEntry(h, a.multiWakeup, "curl_multi_wakeup") && ok;
        ok = bindEntry(h, a.multiInfoRead, "curl_multi_info_read") && ok;
        ok = bindEntry(h, a.multiStrerror, "curl_multi_strerror") && ok;
        ok = bindEntry(h, a.url, "curl_url") && ok;
        ok = bindEntry(h, a.urlCleanup, "curl_url_cleanup") && ok;
        ok = bindEntry(h, a.urlGet, "curl_url_get") && ok;
        ok = bindEntry(h, a.urlSet, "curl_url_set") && ok;
        // The library stays open for the life of the process, as a linked one would.
        a.loaded = ok;
    });
    return a;
}

// The option's argument of a variadic setter, passed on with the type its option number
// says (the ranges of curl.h: long, object pointer, function pointer, curl_off_t, blob).
enum class CurlArgKind { Long, Pointer, Function, OffT };

// Each type starts at a multiple of 10000, so comparing upwards finds the range.
// CURLOPT_TIMEOUT_MS (155) is a long, CURLOPT_URL (10002) a pointer, CURLOPT_WRITEFUNCTION (20011)
// a function and CURLOPT_MAX_RECV_SPEED_LARGE (30146) a curl_off_t. Blob options, from 40000, are
// passed as a pointer to the blob struct. The multi options are numbered by the same scheme, so
// both setters can share this.
CurlArgKind curlArgKind(long option) {
    if (option < CURLOPTTYPE_OBJECTPOINT) return CurlArgKind::Long;
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return CurlArgKind::Pointer;
    if (option < CURLOPTTYPE_OFF_T) return CurlArgKind::Function;
    if (option < CURLOPTTYPE_BLOB) return CurlArgKind::OffT;
    return CurlArgKind::Pointer;
}

// A va_list cannot be handed to a function that takes an ellipsis, so the one argument is read out
// and passed again. Reading it with the wrong type is undefined: an int given for a long option, 1
// instead of 1L, may bring stray upper bits. The caller owns args and ends it.
template <typename Code, typename Handle, typename Option, typename Setter>
Code forwardOption(Setter set, Code failed, Handle* handle, Option option, va_list args) {
    // A null setter is how the callers say that the library is absent; args is then left unread.
    if (!set) return failed;
    switch (curlArgKind(static_cast<long>(option))) {
        case CurlArgKind::Long:
            return set(handle, option, va_arg(args, long));
        case CurlArgKind::Function:
            return set(handle, option, va_arg(args, void (*)()));
        case CurlArgKind::OffT:
            return set(handle, option, va_arg(args, curl_off_t));
        case CurlArgKind::Pointer:
        default:
            return set(handle, option, va_arg(args, void*));
    }
}

}  // namespace

// The three variadic setters are written in parentheses: curl.h may define macros of their
// names that check the argument's type at each call.
extern "C" {

CURLcode curl_global_init(long flags) {
    const Api& a = curlApi();
    return a.loaded ? a.globalInit(flags) : CURLE_FAILED_INIT;
}

// Null is possible here when the library is absent, so a caller must check before it reads a
// field.
curl_version_info_data* curl_version_info(CURLversion age) {
    const Api& a = curlApi();
    return a.loaded ? a.versionInfo(age) : nullptr;
}

CURL* curl_easy_init() {
    const Api& a = curlApi();
    return a.loaded ? a.easyInit() : nullptr;
}

// Without the library curl_easy_init gave out null only, so there is no handle to free.
void curl_easy_cleanup(CURL* curl) {
    const Api& a = curlApi();
    if (a.loaded) a.easyCleanup(curl);
}

void curl_easy_reset(CURL* curl) {
    const Api& a = curlApi();
    if (a.loaded) a.easyReset(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
    const Api& a = curlApi();
    return a.loaded ? a.easyPerform(curl) : CURLE_FAILED_INIT;
}

CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
    const Api& a = curlApi();
    va_list args;
    va_start(args, option);
    // The result is kept in a variable because va_end has to run before the function returns.
    const CURLcode r =
        forwardOption(a.loaded ? a.easySetopt : nullptr, CURLE_FAILED_INIT, curl, option, args);
    va_end(args);
    return r;
}

// The loaded test comes before va_start, so the early return has no list to end. It leaves the
// caller's output variable unwritten, which is why callers should initialise it.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
    const Api& a = curlApi();
    if (!a.loaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    // Every query writes through a pointer.
    const CURLcode r = a.easyGetinfo(curl, info, va_arg(args, void*));
    va_end(args);
    return r;
}

// The fallback is a literal, so the result can be used as text without a null check and is not to
// be freed, just like the library's own strings.
const char* curl_easy_strerror(CURLcode code) {
    const Api& a = curlApi();
    return a.loaded ? a.easyStrerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
    const Api& a = curlApi();
    if (a.loaded) a.free(p);
}

// Null means that nothing was appended and that the caller still owns the list it passed in, the
// same rule as for a failed append in libcurl.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Api& a = curlApi();
    return a.loaded ? a.slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    const Api& a = curlApi();
    if (a.loaded) a.slistFreeAll(list);
}

CURLM* curl_multi_init() {
    const Api& a = curlApi();
    return a.loaded ? a.multiInit() : nullptr;
}

// CURLMcode has no value for a failed load, so the multi functions that return a code report
// CURLM_INTERNAL_ERROR.
CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Api& a = curlApi();
    return a.loaded ? a.multiCleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    const Api& a = curlApi();
    return a.loaded ? a.multiAddHandle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    const Api& a = curlApi();
    return a.loaded ? a.multiRemoveHandle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
    const Api& a = curlApi();
    va_list args;
    va_start(args, option);
    const CURLMcode r = forwardOption(a.loaded ? a.multiSetopt : nullptr, CURLM_INTERNAL_ERROR,
                                      multi, option, args);
    va_end(args);
    return r;
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
    const Api& a = curlApi();
    return a.loaded ? a.multiAssign(multi, socket, data) : CURLM_INTERNAL_ERROR;
}

// On the error path running is not written, so the return code has to be looked at before the
// count.
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const Api& a = curlApi();
    return a.loaded ? a.multiPerform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
    const Api& a = curlApi();
    return a.loaded ? a.multiSocketAction(multi, socket, mask, running) : CURLM_INTERNAL_ERROR;
}

// Without the library this returns at once instead of waiting up to timeoutMs, and ready stays
// unwritten. A loop built on it has to stop on the error code or it would spin.
CURLMcode curl_multi_wait(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ready) {
    const Api& a = curlApi();
    return a.loaded ? a.multiWait(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ready) {
    const Api& a = curlApi();
    return a.loaded ? a.multiPoll(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    const Api& a = curlApi();
    return a.loaded ? a.multiWakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    const Api& a = curlApi();
    if (!a.loaded) {
        // A count of 0 beside the null message matches an empty queue, so a caller that drains
        // messages ends its loop normally.
        if (left) *left = 0;
        return nullptr;
    }
    return a.multiInfoRead(multi, left);
}

const char* curl_multi_strerror(CURLMcode code) {
    const Api& a = curlApi();
    return a.loaded ? a.multiStrerror(code) : "libcurl could not be loaded";
}

CURLU* curl_url() {
    const Api& a = curlApi();
    return a.loaded ? a.url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    const Api& a = curlApi();
    if (a.loaded) a.urlCleanup(url);
}

// On failure to load, out keeps its old value; a caller that frees it afterwards must have set it
// to null first.
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
    const Api& a = curlApi();
    if (!a.loaded) return CURLUE_OUT_OF_MEMORY;
    return a.urlGet(url, part, out, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    const Api& a = curlApi();
    return a.loaded ? a.urlSet(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
