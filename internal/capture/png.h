// A PNG of straight RGBA pixels: what the pointer's shape travels as. Small images only
// (a cursor), so one IDAT chunk and no filtering choice beyond "none".
#pragma once

#include <cstdint>
#include <string>

namespace agent {

// `rgba` holds width × height pixels, 4 bytes each, rows without gaps. Empty on a bad size.
std::string encodePNG(const uint8_t* rgba, int width, int height);

}  // namespace agent
