// Listing V4L2 capture nodes with VIDIOC_QUERYCAP.
#include "app/capture/V4l2Devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include "app/capture/OwnCamera.h"

namespace orvane::capture {

namespace {

// The text of a fixed-size, possibly unterminated field of the kernel's answer.
std::string field(const __u8* bytes, std::size_t size) {
    // strnlen stops at the field's size, so text that fills the field without a terminating zero
    // is not read past its end.
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, ::strnlen(text, size));
}

// N of "video<N>"; none for any other name.
std::optional<unsigned> videoNumber(const std::string& name) {
    constexpr std::string_view prefix = "video";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    unsigned number = 0;
    const char* end = name.data() + name.size();
    const auto [at, error] = std::from_chars(name.data() + prefix.size(), end, number);
    // The whole rest of the name must be digits that fit: "video10" gives 10, while "video1a"
    // stops early and a number too large for unsigned sets the error.
    if (error != std::errc() || at != end) return std::nullopt;
    return number;
}

}  // namespace

std::optional<V4l2Capabilities> queryV4l2Device(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    v4l2_capability caps{};
    int result;
    // A signal can interrupt the call before it completes; only that case is retried.
    do {
        result = ::ioctl(fd, VIDIOC_QUERYCAP, &caps);
    } while (result < 0 && errno == EINTR);
    ::close(fd);
    if (result < 0) return std::nullopt;
    V4l2Capabilities out;
    out.driver = field(caps.driver, sizeof caps.driver);
    out.card = field(caps.card, sizeof caps.card);
    out.busInfo = field(caps.bus_info, sizeof caps.bus_info);
    // `capabilities` describes the physical device as a whole, so the opened node's own mask is
    // preferred whenever the driver says it filled one in.
    out.deviceCaps =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    return out;
}

std::vector<Camera> scanV4l2Devices(const std::string& folder, const V4l2Probe& probe) {
    std::vector<std::pair<unsigned, std::string>> nodes;
    std::error_code error;
    // A folder that cannot be opened sets `error` and yields no entries, so the result is an empty
    // list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (const auto number = videoNumber(name))
            nodes.emplace_back(*number, entry.path().string());
    }
    // Directory order is unspecified. Sorting by number puts video2 before video10 and keeps the
    // "#2" suffixes below in node order.
    std::sort(nodes.begin(), nodes.end());

    std::vector<Camera> cameras;
    std::map<std::string, int> perDevice;  // capture nodes seen so far per bus
    for (const auto& [number, path] : nodes) {
        const auto caps = probe(path);
        if (!caps || !(caps->deviceCaps & V4L2_CAP_VIDEO_CAPTURE) || isOwnCardName(caps->card))
            continue;
        const std::string bus = caps->busInfo.empty() ? path : caps->busInfo;
        // Counted after the filter, so skipped nodes use up no index: if video0 and video2 capture
        // and video1 on the same bus does not, the keys end in the bus alone and in "#2".
        const int index = ++perDevice[bus];
        Camera camera;
        camera.key = "v4l2:" + bus + (index > 1 ? "#" + std::to_string(index) : "");
        camera.displayName = caps->card.empty() ? path : caps->card;
        camera.backend = Camera::Backend::V4l2;
        camera.input = CaptureInput{"video4linux2", path, {}, camera.displayName};
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

}  // namespace orvane::capture
