// hostos-cameras: lists every camera device with its properties and its streams, as text or JSON.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "tools/common/DeviceCatalog.h"

namespace {

using hostos::tools::DeviceInfo;
using hostos::tools::fourCCText;
using hostos::tools::StreamInfo;

// Reads the device list once and prints it in one of two forms, chosen by --json. After the
// command line is parsed, main fills a vector of devices and hands it to printText, or turns each
// device into an object with toJson. Both forms share the helpers for scope and direction names,
// and both treat a property without a value as unknown: null in JSON, a dash or nothing in text. A
// failed read ends with status 1 before anything reaches standard output, while an empty list is a
// success.
const char* scopeName(cmio::PropertyScope scope) {
    return scope == cmio::kCMIODevicePropertyScopeInput ? "input" : "output";
}

// Source is tested first; a stream that is neither gets "unknown", so the field always has a word
// in both forms.
const char* directionName(const StreamInfo& stream) {
    if (stream.isSource()) return "source";
    if (stream.isSink()) return "sink";
    return "unknown";
}

// Every key is present in each object, and null stands for a value that could not be had, so that
// a reader can tell "not known" from 0 or false.
nlohmann::json toJson(const DeviceInfo& device) {
    nlohmann::json streams = nlohmann::json::array();
    for (const auto& stream : device.streams) {
        nlohmann::json s = {{"id", stream.id},     {"scope", scopeName(stream.scope)},
                            {"name", stream.name}, {"direction", directionName(stream)},
                            {"format", nullptr},   {"frameDuration", nullptr}};
        if (stream.format) {
            s["format"] = {{"pixelFormat", fourCCText(stream.format->pixelFormat)},
                           {"width", stream.format->width},
                           {"height", stream.format->height}};
        }
        // A duration can be present and still not be marked valid; in both cases the null set
        // above stays. It is written as value and timescale, not as a rate, which keeps it exact:
        // 1001 and 30000 instead of a rounded 29.97.
        if (stream.frameDuration && (stream.frameDuration->flags & cm::kTimeFlags_Valid)) {
            s["frameDuration"] = {{"value", stream.frameDuration->value},
                                  {"timescale", stream.frameDuration->timescale}};
        }
        streams.push_back(std::move(s));
    }
    nlohmann::json d = {{"id", device.id},
                        {"uid", device.uid},
                        {"name", device.name},
                        {"manufacturer", device.manufacturer},
                        {"model", device.model},
                        {"transportType", nullptr},
                        {"runningSomewhere", nullptr},
                        {"streams", std::move(streams)}};
    if (device.transportType) d["transportType"] = fourCCText(*device.transportType);
    // Two tests in one line: the first asks whether the property is there at all, the second turns
    // its number into true or false.
    if (device.runningSomewhere) d["runningSomewhere"] = *device.runningSomewhere != 0;
    return d;
}

// Lists the streams of each device grouped by scope, which takes one pass over them for input and
// one for output.
void printText(const std::vector<DeviceInfo>& devices) {
    if (devices.empty()) {
        std::printf("no camera devices\n");
        return;
    }
    for (const auto& device : devices) {
        std::printf("device %u: %s\n", device.id, device.name.c_str());
        std::printf("  uid:            %s\n", device.uid.c_str());
        std::printf("  manufacturer:   %s\n", device.manufacturer.c_str());
        std::printf("  model:          %s\n", device.model.c_str());
        // The temporary string behind c_str() lives until the end of the whole printf statement,
        // so the pointer is still good when it is printed.
        std::printf("  transport type: %s\n",
                    device.transportType ? fourCCText(*device.transportType).c_str() : "-");
        // Three answers: a dash when the property is missing, otherwise yes for a nonzero number
        // and no for zero.
        std::printf("  in use:         %s\n", !device.runningSomewhere   ? "-"
                                              : *device.runningSomewhere ? "yes"
                                                                         : "no");
        for (const cmio::PropertyScope scope :
             {cmio::kCMIODevicePropertyScopeInput, cmio::kCMIODevicePropertyScopeOutput}) {
            std::printf("  %s streams:\n", scopeName(scope));
            // Tracks whether this scope had a stream, so that its heading is followed by "none"
            // instead of nothing.
            bool any = false;
            for (const auto& stream : device.streams) {
                if (stream.scope != scope) continue;
                any = true;
                std::printf("    stream %u: \"%s\" %s", stream.id, stream.name.c_str(),
                            directionName(stream));
                if (stream.format) {
                    std::printf(", %s %dx%d", fourCCText(stream.format->pixelFormat).c_str(),
                                stream.format->width, stream.format->height);
                }
                const auto& d = stream.frameDuration;
                // The value must also be above zero here, unlike in the JSON form, because the
                // rate divides by it. A value of 2 with timescale 25 prints "2/25 s (12.5 fps)";
                // 1001 with 30000 prints "30 fps", as three significant digits are kept.
                if (d && (d->flags & cm::kTimeFlags_Valid) && d->value > 0) {
                    std::printf(", frame duration %lld/%d s (%.3g fps)",
                                static_cast<long long>(d->value), d->timescale,
                                double(d->timescale) / double(d->value));
                }
                // Ends the line that the format and the frame duration may have extended.
                std::printf("\n");
            }
            if (!any) std::printf("    none\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    CLI::App app(
        "Lists every camera device of the platform daemon (HOSTOS_RUNTIME_DIR) with its streams.",
        "hostos-cameras");
    hostos::tools::useCommonStyle(app);
    app.add_flag("--json", json, "one JSON object on one line instead of text");
    if (const auto status = hostos::tools::parseCommandLine(app, argc, argv)) return *status;
    std::vector<DeviceInfo> devices;
    const cmio::OSStatus status = hostos::tools::listDevices(&devices);
    // The hint about the daemon is added for the "not running" status only; other failures show
    // just their status text.
    if (status != cmio::kCMIOHardwareNoError) {
        std::fprintf(stderr, "hostos-cameras: cannot read the device list: %s%s\n",
                     hostos::tools::statusText(status).c_str(),
                     status == cmio::kCMIOHardwareNotRunningError
                         ? " (no platform daemon; is hostosd running with this HOSTOS_RUNTIME_DIR?)"
                         : "");
        return 1;
    }
    if (json) {
        nlohmann::json devicesJson = nlohmann::json::array();
        for (const auto& device : devices) devicesJson.push_back(toJson(device));
        // The inner pair makes this an object with the key "devices", and dump without an indent
        // keeps it on one line. With no devices it is {"devices":[]}, so a script needs no special
        // case.
        std::cout << nlohmann::json{{"devices", std::move(devicesJson)}}.dump() << "\n";
    } else {
        printText(devices);
    }
    // Covers both forms: std::cout is synchronised with stdio by default, so its output passes
    // through stdout too.
    std::fflush(stdout);
    return 0;
}
