#pragma once

// Keeps the Plex token off the process's command line, which every local user can read
// (/proc/PID/cmdline, ps). The value of a --token pair is moved to memory of the process's
// own and wiped from the argument area the system shows. VORLIND_TOKEN, which only the
// user and root can read, brings a token that never is on the command line: it is taken out
// of the environment (so that no program started later inherits it) and handed on as a
// --token pair that only the process itself sees; a --token on the command line wins.
//
// Threads: hide() on main's, first thing, before any other thread exists (it
// changes the environment).
namespace vorlind::token_argument {

inline constexpr const char* kEnvironmentVariable = "VORLIND_TOKEN";

// argc and argv may come back as an array of the process's own, with the same arguments
// and the token's pair.
void hide(int& argc, char**& argv);

}  // namespace vorlind::token_argument
