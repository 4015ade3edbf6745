// Writes one BGRA picture as an 8-bit RGBA PNG file, losslessly.
#pragma once

#include <string>

#include "tools/read/Picture.h"

namespace hostos::tools {

// Writes `path` atomically: the picture goes to a temporary file beside it that is renamed over
// `path` once complete, so a viewer never sees half a file. Every pixel keeps its exact four
// values (alpha included). On failure returns false with a one-line reason in *error and leaves
// no file behind. Any thread; one call at a time per path.
bool writePng(const std::string& path, const Picture& picture, std::string* error);

}  // namespace hostos::tools
