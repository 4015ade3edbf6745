// fuzz_signature: the signature parser that reads every connecting client's executable, and the
// property-list reader of the signing tool. The first byte chooses which one gets the rest.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Inputs.h"
#include "hostos_internal/signature.h"
#include "sec/Entitlements.h"
#include "sec/SignatureFormat.h"

int fuzz::signatureInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            // As a blob: whatever parses must encode back to the same bytes.
            if (auto contents = hostos::signing::parseBlob(input)) {
                if (hostos::signing::encodeBlob(*contents) != input) __builtin_trap();
            }
            break;
        }
        case 1: {
            // As a whole executable file ending in a trailer.
            const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
            if (fd < 0) return 0;
            if (::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
                (void)hostos::signing::readSignature(fd);
                (void)hostos::internal::signingIdentifierOfExecutable(fd);
            }
            ::close(fd);
            break;
        }
        default: {
            std::string error;
            if (auto json = hostos::signing::entitlementsFromPropertyList(input, &error)) {
                if (!hostos::signing::isCanonicalEntitlements(*json)) __builtin_trap();
            }
            break;
        }
    }
    return 0;
}
