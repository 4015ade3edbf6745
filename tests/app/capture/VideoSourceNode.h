// Test helper: a live video source node on a private PipeWire session, published by gst-launch,
// for the tests that list or read other cameras.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EventLoop.h"
#include "ScopedEnvironment.h"
#include "app/capture/PipeWireNodes.h"
#include "testsupport/PrivatePipeWire.h"

namespace orvane::capture::test {

// 64 x 48 BGRA at 30 pictures a second, every pixel red 0x33, green 0x66, blue 0x99, with these
// extra node properties ("node.name=...,node.description=..."). Runs until the Process ends.
inline std::unique_ptr<testsupport::Process> publishVideoSource(const std::string& properties,
                                                                const testsupport::Env& env) {
    return testsupport::gstLaunch(
        {"videotestsrc", "is-live=true", "pattern=solid-color", "foreground-color=0xff336699", "!",
         "video/x-raw,format=BGRA,width=64,height=48", "!", "pipewiresink", "mode=provide",
         "stream-properties=props,media.class=Video/Source," + properties},
        env);
}

// The object id of the node whose node.name is `name` in the session `env` reaches (what a
// screen-cast portal names), as this process's own PipeWire client sees it; 0 when there is none
// within 10 s.
inline std::uint32_t nodeId(const std::string& name, const testsupport::Env& env) {
    ScopedEnvironment environment(env);
    PipeWireNodes nodes;
    std::string why;
    if (!nodes.connectToDaemon(&why)) return 0;
    std::uint32_t node = 0;
    runUntil([&] {
        for (const auto& [id, properties] : nodes.nodes()) {
            if (properties.contains("node.name") && properties.at("node.name") == name) node = id;
        }
        return node != 0;
    });
    return node;
}

}  // namespace orvane::capture::test
