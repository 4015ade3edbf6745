// What each fuzz target does with one input: the bodies of the libFuzzer targets, also replayed
// over the saved corpora by the default build's tests (tests/fuzz). Each returns 0; a finding ends
// the process (abort or trap), so it shows the same under libFuzzer and under the test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The frame stream reader: its answer agrees with where the input ends (fuzz/frame).
int frameInput(const std::uint8_t* data, std::size_t size);
// The daemon's decoding of peer messages and the camera host behind it (fuzz/protocol).
int protocolInput(const std::uint8_t* data, std::size_t size);
// Signature blobs, signed files and entitlement property lists (fuzz/signature).
int signatureInput(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
