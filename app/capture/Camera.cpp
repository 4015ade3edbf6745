// Choosing a camera by the name given on the command line.
#include "app/capture/Camera.h"

#include <algorithm>
#include <cctype>

namespace orvane::capture {

namespace {

// Turns a command-line argument into a camera: cameraArgument cuts the name out of it, and
// findCamera looks that name up in a list the caller keeps. The result points into that list, so
// it is good only while the list is neither changed nor destroyed.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> cameraArgument(std::string_view argument) {
    constexpr std::string_view prefix = "camera:";
    if (!argument.starts_with(prefix) || argument.size() == prefix.size()) return std::nullopt;
    return std::string(argument.substr(prefix.size()));
}

// The passes run one after another over the whole list, so an exact key further down beats a path
// or display name nearer the front.
const Camera* findCamera(const std::vector<Camera>& cameras, std::string_view name,
                         std::string* why) {
    for (const Camera& camera : cameras) {
        if (camera.key == name) return &camera;
    }
    for (const Camera& camera : cameras) {
        if (camera.backend == Camera::Backend::V4l2 && camera.input.location == name)
            return &camera;
    }
    // Names differing only in case, such as "Cam" and "cam", both count: matches becomes 2, and no
    // camera is returned rather than the last one found.
    const Camera* found = nullptr;
    int matches = 0;
    for (const Camera& camera : cameras) {
        if (sameIgnoringCase(camera.displayName, name)) {
            found = &camera;
            ++matches;
        }
    }
    if (matches == 1) return found;
    if (why) {
        *why = matches == 0 ? "no camera named \"" + std::string(name) + "\""
                            : "more than one camera is named \"" + std::string(name) +
                                  "\": name it by its key";
    }
    return nullptr;
}

}  // namespace orvane::capture
