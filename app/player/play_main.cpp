// The command-line player alone: the same host `vorlind TRACK` runs, in a program that links
// none of the desktop's libraries (GTK and the rest), so playing a track maps only what
// playing needs.
#include "app/player/host_main.h"

int main(int argc, char** argv) { return runPlayerHost(argc, argv); }
