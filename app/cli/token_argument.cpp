#include "app/cli/token_argument.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace vorlind::token_argument {

namespace {

// The switches that stand alone, outside a "--key value" pair (as program_mode reads them).
bool isSwitch(const char* arg) {
    for (const char* s : {"--help", "-h", "--version", "--verbose", "-v"})
        if (std::strcmp(arg, s) == 0) return true;
    return false;
}

// What the arguments point at from now on: kept for the process's life.
std::deque<std::string>& keptTexts() {
    static std::deque<std::string> texts;
    return texts;
}

char* keep(const char* text) { return keptTexts().emplace_back(text).data(); }

}  // namespace

void hide(int& argc, char**& argv) {
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        if (isSwitch(argv[i])) continue;
        if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) continue;
        if (std::strcmp(argv[i], "--token") == 0) {
            char* shown = argv[i + 1];
            argv[i + 1] = keep(shown);
            std::memset(shown, 0, std::strlen(shown));
            given = true;
        }
        ++i;
    }
    char* fromEnvironment = std::getenv(kEnvironmentVariable);
    if (fromEnvironment == nullptr) return;
    const std::string token = fromEnvironment;
    std::memset(fromEnvironment, 0, token.size());
    ::unsetenv(kEnvironmentVariable);
    if (given || token.empty()) return;
    // Right after the program's name, so that the pairs behind it read as before.
    static std::vector<char*> withToken;
    withToken.assign(argv, argv + argc);
    withToken.insert(withToken.begin() + (argc > 0 ? 1 : 0),
                     {keep("--token"), keep(token.c_str())});
    withToken.push_back(nullptr);
    argc += 2;
    argv = withToken.data();
}

}  // namespace vorlind::token_argument
