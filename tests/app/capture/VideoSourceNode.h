// Test helper: a live video source node on a private PipeWire session, published by gst-launch,
// for the tests that list or read other cameras.
#pragma once

#include <memory>
#include <string>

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

}  // namespace orvane::capture::test
