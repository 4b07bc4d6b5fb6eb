// The schedule of the status line's seconds, the same on every system: a
// tick about once a second while a program runs, and the wait for the next.
#pragma once

#include <algorithm>
#include <chrono>

#include "system.h"

struct TickSchedule {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
};

// How many milliseconds the wait for the next tick may last: none when it
// is due already.
inline long long millisecondsToTick(const TickSchedule& ticks) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(ticks.next - TickSchedule::Clock::now());
    return std::max<long long>(left.count(), 0);
}

// Ticks when the next tick is due, and makes the one after it due a second
// later, or, when the ticks have fallen behind, a second from now.
inline void tickWhenDue(const sys::Watch& watch, TickSchedule& ticks) {
    const TickSchedule::Clock::time_point now = TickSchedule::Clock::now();
    if (now < ticks.next) return;
    watch.tick(watch.context);
    ticks.next += std::chrono::seconds(1);
    if (ticks.next <= now) ticks.next = now + std::chrono::seconds(1);
}
