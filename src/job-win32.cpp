// The step on Windows: the console's Ctrl-C and Ctrl-Break while its
// program runs, and, for a step with a status line, both outputs of the
// program read on threads of their own and the wait for its end that
// redraws the line about once a second.
#include "win32.h"
#include "ticks.h"

namespace win32 {

namespace {

// Ctrl-C and Ctrl-Break reach every process of the console: the program of
// the step takes them as it will (Python's KeyboardInterrupt, pip's clean-up)
// and ends, and quendrix, rather than end at once and end the program with
// its job object, erases its line, waits for the program and then ends as
// the console's default would have ended it, with STATUS_CONTROL_C_EXIT and
// no failure line: what a shell shows for a run broken off by Ctrl-C, as
// the POSIX build ends by the interrupt itself. Outside a step, the default
// ends quendrix at once. Closing the console, logging off and shutting down
// are left to the default too: the program's job object ends it then.
//
// The system runs the handler on a thread of its own and hands it nothing
// but the event, so what it acts on is kept at namespace scope, the one
// thing in quendrix's Windows build that is. It is made in startup, before the handler is
// installed.
struct StepState {
    HANDLE interrupted = nullptr;  // manual-reset event: a Ctrl-C or Ctrl-Break during a step
    volatile LONG running = 0;     // a step's program may run
};
StepState stepForHandler;

// Sets the event before it reads `running`, and the step clears `running`
// before it reads the event (both with full barriers), so that an event
// that comes as the step ends is seen by one of the two: either the step
// finds the event set, or the handler finds the step over and leaves the
// event to the default.
BOOL WINAPI takeInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(stepForHandler.interrupted);
    return InterlockedCompareExchange(&stepForHandler.running, 0, 0) != 0;
}

// Waits until the readers and the program have all ended, ticking about
// once a second meanwhile. An interrupt erases the line for good and ends
// the ticks; a wait that fails ends the ticks alone. Either way, the waits
// without a timeout that follow still see every end.
void waitTicking(const HANDLE (&ends)[3], const sys::Watch& watch) {
    HANDLE waiting[4] = {stepForHandler.interrupted, ends[0], ends[1], ends[2]};
    DWORD count = 4;
    TickSchedule ticks;
    while (count > 1) {
        const DWORD timeout = static_cast<DWORD>(millisecondsToTick(ticks));
        const DWORD r = WaitForMultipleObjects(count, waiting, FALSE, timeout);
        if (r == WAIT_TIMEOUT) {
            tickWhenDue(watch, ticks);
            continue;
        }
        if (r >= WAIT_OBJECT_0 + count) return;
        const DWORD i = r - WAIT_OBJECT_0;
        if (i == 0) {
            if (watch.release) watch.release(watch.context);
            return;
        }
        waiting[i] = waiting[--count];  // that end is in; the event stays first
    }
}

}  // namespace

void enterStep() { InterlockedExchange(&stepForHandler.running, 1); }

// The program has ended. An interrupt during the step ends quendrix now,
// its line erased.
void leaveStep(const sys::Watch& watch) {
    InterlockedExchange(&stepForHandler.running, 0);
    if (WaitForSingleObject(stepForHandler.interrupted, 0) != WAIT_OBJECT_0) return;
    if (watch.release) watch.release(watch.context);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

Error takeConsoleInterrupts() {
    stepForHandler.interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stepForHandler.interrupted == nullptr) return "CreateEvent: " + lastReason();
    if (!SetConsoleCtrlHandler(takeInterrupt, TRUE)) return "SetConsoleCtrlHandler: " + lastReason();
    return {};
}

namespace {

sys::Ending followWithStatusLine(const std::string& path, const std::vector<std::string>& argv,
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

}  // namespace

sys::Ending runWithStatusLine(const std::string& path, const std::vector<std::string>& argv,
                              Bytes& out, const sys::Watch& watch, sys::Tail& errTail) {
    enterStep();
    const sys::Ending end = followWithStatusLine(path, argv, out, watch, errTail);
    leaveStep(watch);
    return end;
}

}  // namespace win32
