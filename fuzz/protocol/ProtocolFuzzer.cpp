// fuzz_protocol: protocolInput under libFuzzer.
#include "Inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::protocolInput(data, size);
}
