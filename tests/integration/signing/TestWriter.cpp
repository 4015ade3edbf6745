// A sink-stream client that starts the stream on command, so that a test can see one writer ask
// again: each line "start" on standard input gives a line "start <status>"; the end of input ends
// the process (the platform stops what it started).
#include <exception>
#include <iostream>
#include <string>

#include "bridge/Discovery.h"
#include "hostos/cmio.h"
#include "hostos/media.h"

namespace {
void queueAltered(cmio::ObjectID, void*, void*) {}
}  // namespace

int main() try {
    const orvane::Device device = orvane::findCamera();
    if (device.streamID == 0) {
        std::cout << "no camera" << std::endl;
        return 1;
    }
    cm::SimpleQueue queue;
    if (cmio::streamCopyBufferQueue(device.streamID, queueAltered, nullptr, &queue) != 0) {
        std::cout << "no queue" << std::endl;
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "start") {
            std::cout << "start " << cmio::deviceStartStream(device.deviceID, device.streamID)
                      << std::endl;
        }
    }
    return 0;
} catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return 1;
}
