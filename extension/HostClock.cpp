// The host clock read in nanoseconds.
#include "extension/HostClock.h"

#include <hostos/media.h>

namespace orvane {

std::uint64_t nowNS() {
    const cm::Time now = cm::clockGetTime(cm::clockGetHostTimeClock());
    const cm::Time converted =
        cm::timeConvertScale(now, 1'000'000'000, cm::kTimeRoundingMethod_RoundHalfAwayFromZero);
    return static_cast<std::uint64_t>(converted.value);
}

}  // namespace orvane
