// Dispatch times, the main queue and its one-shot and delayed tasks.
#include "hostos/dispatch.h"

#include <limits>

#include "MainLoop.h"
#include "hostos_internal/clock.h"

namespace dispatch {

// The main queue. Stateless: its work lives in the process's MainLoop.
class QueueObject {};

Time time(Time when, std::int64_t delta) {
    if (when == TIME_FOREVER) return TIME_FOREVER;
    const Time base = when == TIME_NOW ? hostos::detail::hostTimeNS() : when;
    if (delta >= 0) {
        const auto d = static_cast<std::uint64_t>(delta);
        return base >= TIME_FOREVER - d ? TIME_FOREVER : base + d;
    }
    // -(delta + 1) + 1 avoids negating INT64_MIN.
    const std::uint64_t d = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    return base > d ? base - d : 1;  // a time in the past, but never TIME_NOW's 0
}

Queue getMainQueue() {
    static const Queue main = std::make_shared<QueueObject>();
    return main;
}

void async(const Queue& queue, Block block) {
    if (!queue || !block) return;
    hostos::detail::MainLoop::instance().post(hostos::detail::hostTimeNS(), std::move(block));
}

void after(Time when, const Queue& queue, Block block) {
    if (!queue || !block || when == TIME_FOREVER) return;
    const Time due = when == TIME_NOW ? hostos::detail::hostTimeNS() : when;
    hostos::detail::MainLoop::instance().post(due, std::move(block));
}

}  // namespace dispatch
