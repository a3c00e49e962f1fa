#pragma once

// PNG files of 8-bit RGBA rows, top row first. Any thread.

#include <cstdint>
#include <string>

namespace visualizer::gl {

bool writePng(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);

}  // namespace visualizer::gl
