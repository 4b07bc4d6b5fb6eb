// The step with a status line on Windows: the wait for its program that
// redraws the line about once a second.
#include "win32.h"
#include "ticks.h"

namespace win32 {

// Waits until the readers and the program have all ended, ticking about
// once a second meanwhile. A wait that fails ends the ticks alone: the
// waits without a timeout that follow still see every end.
void waitTicking(const HANDLE (&ends)[3], const sys::Watch& watch) {
    TickSchedule ticks;
    for (;;) {
        const DWORD timeout = static_cast<DWORD>(millisecondsToTick(ticks));
        if (WaitForMultipleObjects(3, ends, TRUE, timeout) != WAIT_TIMEOUT) return;
        tickWhenDue(watch, ticks);
    }
}

}  // namespace win32
