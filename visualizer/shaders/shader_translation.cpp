/*
 * Chooses how one preset shader is translated and, when asked, leaves copies of the result on
 * disk. translateShader looks at the translator mode first and the target's language second, then
 * passes the text and settings to the matching ShaderTranslator call or legacy back end. The dump
 * functions read their environment variables on each call and write through writePrivateFile. They
 * ignore its result, so a failed dump never changes the text that is returned.
 */
#include "visualizer/shaders/shader_translation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "visualizer/shaders/emit/emitter.h"

namespace visualizer {

namespace {

// mkdir -p with private new folders; existing ones are left as they are.
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    // Makes one folder per slash, parents first: "/a/b" tries "/a", then "/a/b". The search starts
    // at 1 so that the root slash doesn't give an empty prefix.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = at == std::string::npos ? path : path.substr(0, at);
        // EEXIST also comes back when a plain file has that name; the O_DIRECTORY open in
        // writePrivateFile refuses that case.
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

std::string userCacheFolder() {
    // A relative or empty value is passed over and HOME is tried, so dumps never land relative to
    // the working directory.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.cache";
    return "";
}

}  // namespace

bool writePrivateFile(const std::string& folder, const std::string& name, const std::string& text) {
    if (!makeFolders(folder)) return false;
    // The owner check and the file creation both use this descriptor, so they act on the same
    // folder even if the path is renamed or replaced in between.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(dir);
        return false;
    }
    // O_TRUNC keeps the tail of a longer earlier dump from surviving, and mode 0600 applies only
    // when the file is created.
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) return false;
    bool ok = true;
    // write may take fewer bytes than offered, so the loop goes on from `done`. An empty text
    // skips the loop and leaves an empty file.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // close comes first in the condition so that it runs even after a failed write; its own error
    // also makes the result false.
    return ::close(fd) == 0 && ok;
}

void dumpGLSLIfRequested(const std::string& text, bool isWarp) {
    if (std::getenv("DUMP_GLSL") == nullptr || text.empty()) return;
    const std::string cache = userCacheFolder();
    if (cache.empty()) return;
    writePrivateFile(cache + "/vorlind/shader-dumps", isWarp ? "dump_warp.glsl" : "dump_comp.glsl",
                     text);
}

void dumpTranslatedShaderIfRequested(const std::string& text, bool isWarp, int language) {
    const char* folder = std::getenv("MILKDROP_DUMP_TRANSLATED_SHADER_DIR");
    // Here an empty value means off, while DUMP_GLSL counts as set even when empty.
    if (folder == nullptr || folder[0] == '\0' || text.empty()) return;
    // The numbers are the ShaderLanguage values, so a change to that enum must be matched here.
    const char* ext = language == 0   ? "msl"
                      : language == 1 ? "glsl"
                      : language == 2 ? "hlsl"
                                      : "txt";
    writePrivateFile(folder, std::string(isWarp ? "warp." : "comp.") + ext, text);
}

int extraTextureUnit(TranslatorMode mode, size_t index) {
    // Legacy units have no gap: index 0 gives 9 and index 2 gives 11.
    if (mode == TranslatorMode::Legacy) return 9 + static_cast<int>(index);
    return ShaderTranslator::extraTextureBinding(index);
}

bool answersLoopTrial(const std::string& translated) {
    return translated.find(hlsl::Emitter::kLoopTrialFlag) != std::string::npos;
}

std::string translateShader(const std::string& text, bool isWarp,
                            std::vector<std::string>* extraTextures, const ShaderTarget& target,
                            const TranslationSettings& settings) {
    const ShaderLanguage language = target.preferredShaderLanguage();
    // The mode outranks the language: the legacy back end is called whatever the target prefers,
    // and its text doesn't pass through the dumps below.
    if (settings.translatorMode == TranslatorMode::Legacy) {
        if (settings.backends.legacyToMSL == nullptr) {
            std::fputs("[ShaderTranslator] Legacy translator not available\n", stderr);
            return "";
        }
        return settings.backends.legacyToMSL(text, isWarp, extraTextures);
    }
    if (language == ShaderLanguage::HLSL) {
        std::string result = ShaderTranslator::translateToHLSL(
            text, isWarp, extraTextures, settings.iterationScale, settings.backends);
        dumpTranslatedShaderIfRequested(result, isWarp, 2);
        return result;
    }
    if (language == ShaderLanguage::GLSL) {
        const bool gles = target.usesGLES();
        const bool byName = target.linksVaryingsByName();
        std::string result =
            ShaderTranslator::translateToGLSL(text, isWarp, extraTextures, settings.halfPrecision,
                                              settings.iterationScale, gles, byName);
        // An empty result is reported here but still returned, so the caller has to test for it.
        if (result.empty()) {
            std::fprintf(stderr,
                         "[translateShader] GLSL translation returned empty for %s shader (%zu "
                         "chars input)\n",
                         isWarp ? "warp" : "comp", text.size());
        } else {
            dumpGLSLIfRequested(result, isWarp);
        }
        dumpTranslatedShaderIfRequested(result, isWarp, 1);
        return result;
    }
    // MSL is what remains once HLSL and GLSL have returned.
    std::string result =
        ShaderTranslator::translateToMSL(text, isWarp, extraTextures, settings.halfPrecision,
                                         settings.iterationScale, settings.backends);
    dumpTranslatedShaderIfRequested(result, isWarp, static_cast<int>(language));
    return result;
}

}  // namespace visualizer
