// Writes extmanager's JSON lines.
#include "manager/Emit.h"

#include <cstdio>

#include "hostos/ns.h"

namespace orvane {

// Serialises before writing anything, so an object that gives no JSON data leaves no partial line
// on standard output.
void emit(const cf::Dictionary& object) {
    const auto data = ns::dataWithJSONObject(object, 0, nullptr);
    if (!data) return;
    std::fwrite(data->data(), 1, data->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace orvane
