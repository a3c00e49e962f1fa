# The audio device layer: virtual devices pumped by hand, the ALSA driver over a file PCM.
vorlind_test(device_layer_test
  SOURCES device_virtual_test.cpp device_alsa_test.cpp device_format_test.cpp
  LIBS platform_linux
  TSAN)
