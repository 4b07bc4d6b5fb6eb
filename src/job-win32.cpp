// The step with a status line on Windows: both outputs of its program read
// on threads of their own, and the wait for its end that redraws the line
// about once a second.
#include "win32.h"
#include "ticks.h"

namespace win32 {

namespace {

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

}  // namespace

sys::Ending runWithStatusLine(const std::string& path, const std::vector<std::string>& argv,
                              Bytes& out, const sys::Watch& watch, sys::Tail& errTail) {
    Child child;
    if (Error e = startChild(path, argv, child)) return notStarted(*e);
    ErrorReader errorReader{child.errRead, watch.tailSize, errTail};
    HANDLE errors = CreateThread(nullptr, 0, readErrors, &errorReader, 0, nullptr);
    if (errors == nullptr) return abandon(child, "read: " + lastReason());
    OutputReader outputReader{child.outRead, out, {}};
    HANDLE output = CreateThread(nullptr, 0, readOutput, &outputReader, 0, nullptr);
    if (output != nullptr) {
        const HANDLE ends[3] = {output, errors, child.process};
        waitTicking(ends, watch);
        WaitForSingleObject(output, INFINITE);
        CloseHandle(output);
    } else {
        readOutput(&outputReader);  // no thread to be had: no ticks either
    }
    WaitForSingleObject(errors, INFINITE);
    CloseHandle(errors);
    return finish(child, outputReader);
}

}  // namespace win32
