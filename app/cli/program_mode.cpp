#include "app/cli/program_mode.h"

namespace vorlind::program_mode {

namespace {

// The command-line player's own keys: with one of them the program plays (a tone without a
// track).
bool isPlayerKey(const std::string& key) { return key == "--seconds" || key == "--device"; }

}  // namespace

Decision decide(const std::vector<std::string>& argv) {
    Decision d;
    if (!argv.empty()) d.args.push_back(argv[0]);
    bool help = false, version = false, player = false, refused = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            continue;
        }
        if (arg == "--version") {
            version = true;
            continue;
        }
        if (arg == "--verbose" || arg == "-v") {
            d.verbose = true;
            continue;
        }
        if (arg.rfind("--", 0) == 0 && i + 1 < argv.size()) {
            if (isPlayerKey(arg)) player = true;
            d.args.push_back(arg);
            d.args.push_back(argv[++i]);
            continue;
        }
        if (arg.rfind("--", 0) == 0) {
            if (!refused) d.refusal = "expected --key value, got '" + arg + "'";
            refused = true;
        }
        // A word outside a pair is a track; a single-dash word is not.
        if (arg.rfind("-", 0) != 0) player = true;
        d.args.push_back(arg);
    }
    d.mode = help      ? Mode::Help
             : version ? Mode::Version
             : refused ? Mode::Usage
             : player  ? Mode::Player
                       : Mode::Desktop;
    return d;
}

}  // namespace vorlind::program_mode
