// fuzz_signature: signatureInput under libFuzzer.
#include "Inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::signatureInput(data, size);
}
