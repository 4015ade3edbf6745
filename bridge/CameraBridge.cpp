// feedbridge: the command line, status mode, and stream mode's worker that feeds the camera.
//
// Output is JSON lines on standard output only, each flushed as it is written; nothing is ever
// written to standard error. Exit status: 0 success, 1 after an error line, 64 wrong command line.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/Discovery.h"
#include "bridge/FrameStream.h"
#include "bridge/Writer.h"
#include "hostos/cf.h"

namespace {

constexpr int kExitUsage = 64;

// Writes one line and flushes it. Standard output belongs to the main thread until the worker
// starts and to the worker afterwards, so lines never interleave.
void printLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const char* message) {
    // The message is inserted unchanged, without escaping.
    printLine(std::string("{\"error\":\"") + message + "\"}");
}

void printAck(std::uint64_t sequence) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, sequence).ptr;
    printLine(std::string("{\"ack\":") + std::string(digits, end) + "}");
}

// Stream mode's worker: runs on its own detached thread with a copy of the device, does all frame
// work and ends the process itself (0 at the clean end of input, 1 after an error line).
struct Worker {
    orvane::Device device;

    [[noreturn]] void operator()() const {
        try {
            {
                orvane::Writer writer(device);
                writer.start();
                printLine("{\"ready\":true}");
                orvane::enlargePipe(0);  // fewer, larger reads; what is read stays the same
                orvane::FdInput input(0);
                // Each payload is read straight into the camera's pixel buffer.
                while (const auto sequence = orvane::readFrameHeader(input)) {
                    orvane::FrameBuffer buffer = writer.prepare();
                    orvane::readFramePixels(input, buffer.base(), buffer.bytesPerRow());
                    writer.send(std::move(buffer));
                    printAck(*sequence);
                }
            }  // the writer: stream stopped, queue drained and released
        } catch (const std::exception& e) {
            // Unwinding has already released the frame's buffer and destroyed the writer.
            printError(e.what());
            std::exit(1);
        }
        std::exit(0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return kExitUsage;
    const std::string_view mode = argv[1];
    if (mode != "status" && mode != "stream") return kExitUsage;
    try {
        const orvane::Device device = orvane::findCamera();
        if (mode == "status") {
            printLine(std::string("{\"installed\":") + (device.deviceID != 0 ? "true" : "false") +
                      ",\"writable\":" + (device.streamID != 0 ? "true" : "false") + "}");
            return 0;
        }
        if (device.streamID == 0) throw std::runtime_error("CAMERA_NOT_INSTALLED");
        std::thread(Worker{device}).detach();
        cf::runLoopRun();  // the worker ends the process
        return 0;
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
}
