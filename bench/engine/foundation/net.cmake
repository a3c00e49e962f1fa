# The web layer: wrk against a small route of ours and against nginx (Debian's, started here on
# a loopback port) serving a body of the same size, in one run; and one publish to 100 sockets.
vorlind_benchmark(foundation_net_bench SOURCES net_bench.cpp
  LIBS engine_foundation_net engine_foundation)
