// The PNG and JPEG writer the tests of this folder write their fixtures and failed frames
// with, defined once for the folder's merged test units.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
