#include "tests/engine/audio/pipeline_fixtures.h"

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/engine/audio/decode_fixtures.h"

namespace rtest {

bool makeFlacTrack(const std::string& dir, const std::string& name, size_t frames, uint32_t rate,
                   Track& out) {
    out.name = name;
    out.rate = rate;
    out.frames = frames;
    out.pcm = dtest::makePcm(frames, 2, rate);
    const std::string wav = dir + "/" + name + ".wav";
    const std::string flac = dir + "/" + name;
    if (!dtest::writeWav(wav, out.pcm, 2, rate)) return false;
    // Paths are the test's own temp folder: no outside text reaches the shell.
    const std::string command = "flac --silent --force -o '" + flac + "' '" + wav + "'";
    if (std::system(command.c_str()) != 0) return false;
    struct stat st {};
    if (stat(flac.c_str(), &st) != 0) return false;
    out.bytes = static_cast<size_t>(st.st_size);
    return true;
}

std::string writeFilesModule(const std::string& dir) {
    const std::string path = dir + "/files_route.py";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return {};
    std::fprintf(
        f,
        "import os, re\n"
        "ROOT = %s\n"
        "RANGE = re.compile(r'^bytes=(\\d+)-(\\d*)$')\n"
        "def register(standin):\n"
        "    def serve(ex, m):\n"
        "        path = os.path.join(ROOT, m.group(1))\n"
        "        if not os.path.isfile(path):\n"
        "            ex.reply(404, 'no such file')\n"
        "            return\n"
        "        with open(path, 'rb') as fh:\n"
        "            data = fh.read()\n"
        "        size = len(data)\n"
        "        start, end, status = 0, size - 1, 200\n"
        "        headers = [('Content-Type', 'audio/flac'), ('Accept-Ranges', 'bytes')]\n"
        "        rm = RANGE.match((ex.headers.get('Range') or '').strip())\n"
        "        if rm:\n"
        "            start = int(rm.group(1))\n"
        "            end = min(int(rm.group(2)) if rm.group(2) else size - 1, size - 1)\n"
        "            status = 206\n"
        "            headers.append(('Content-Range', 'bytes %%d-%%d/%%d' %% (start, end, size)))\n"
        "        ex.start(status, headers, length=end - start + 1)\n"
        "        pos = start\n"
        "        while pos <= end:\n"
        "            take = min(16384, end + 1 - pos)\n"
        "            ex.write(data[pos:pos + take])\n"
        "            pos += take\n"
        "        ex.finish()\n"
        "    standin.route('GET', r'^/files/([\\w.]+)$', serve)\n",
        ("'" + dir + "'").c_str());
    std::fclose(f);
    return path;
}

}  // namespace rtest
