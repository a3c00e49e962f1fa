// The preset parser on arbitrary bytes: as text, as a `.milk` file and as both blocks of a
// `.milk2` file, plus the shader-body cut on its own. It must end without a crash or a
// sanitizer report, and the caps must hold whatever the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::Preset;
using visualizer::PresetParser;

const std::string& scratchPath(const char* extension) {
    // Built on the first call and kept for the life of the process. The process id keeps fuzzers
    // running side by side from overwriting each other's files.
    static const std::string base = [] {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
               "/vorlind_preset_fuzz_" + std::to_string(::getpid());
    }();
    static const std::string milk = base + ".milk";
    static const std::string milk2 = base + ".milk2";
    return extension[4] == '2' ? milk2 : milk;
}

bool writeScratch(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    // fclose comes first in the test so that the file is closed even after a short write. Its
    // result matters too, since buffered bytes may fail only when flushed.
    return std::fclose(file) == 0 && ok;
}

// Checks what must hold for a parsed preset; abort() is what the fuzzer records as a finding.
void checkBounds(const Preset& preset) {
    if (preset.meshX < 0 || preset.meshX > PresetParser::kMaxMeshSize) std::abort();
    if (preset.meshY < 0 || preset.meshY > PresetParser::kMaxMeshSize) std::abort();
    for (const auto& wave : preset.waves) {
        if (wave.samples < 0 || wave.samples > PresetParser::kMaxWaveSamples) std::abort();
        if (!wave.enabled && !wave.perPointCode.empty()) std::abort();
    }
    for (const auto& shape : preset.shapes) {
        // Unlike the sample count, the instance count has a lower bound of one.
        if (shape.num_inst < 1 || shape.num_inst > PresetParser::kMaxShapeInstances) std::abort();
    }
    // The sprite is enabled exactly when it has a name, and that name must be free of path
    // separators.
    if (preset.sprite.enabled != !preset.sprite.name.empty()) std::abort();
    if (preset.sprite.name.find_first_of("/\\") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Preset preset;
    PresetParser::parseString(text, preset);
    checkBounds(preset);
    (void)PresetParser::extractShaderBody(text);

    for (const char* extension : {".milk", ".milk2"}) {
        const std::string& path = scratchPath(extension);
        // A failed write, such as on a full disk, says nothing about the parser, so the round is
        // skipped.
        if (!writeScratch(path, data, size)) continue;
        // The same Preset is reused from call to call, so the bounds must also hold when parsing
        // starts from an earlier result.
        if (PresetParser::parseFile(path, preset)) checkBounds(preset);
        if (PresetParser::parseFile(path, preset, PresetParser::Milk2Preset::Preset1)) {
            checkBounds(preset);
        }
        std::remove(path.c_str());
    }
    return 0;
}
