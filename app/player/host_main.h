#pragma once

// The command-line player: plays one file or address (a short tone without one) on the
// default output and exits when it has been heard. Returns the exit status.
int runPlayerHost(int argc, char** argv);
