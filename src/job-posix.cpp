// The step with a status line on Linux and macOS: its program run as a job
// of the terminal, the signal handlers that keep the terminal whole, the
// hand-over of the terminal to a program that asks a question, Ctrl-Z.
#include "posix.h"
#include "ticks.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace posix {

namespace {

// A step with a status line. Its program runs as a job of its own where it
// can, as a shell runs one: in a process group of its own, in the
// background of the terminal, with TOSTOP set, so that its first write to
// the terminal or read from it (a prompt of git or ssh, on /dev/tty) stops
// it, and with it its whole group, before anything reaches the screen.
// quendrix then erases its line, draws no more for the step, hands the
// terminal's foreground to the program's group and continues it; it takes
// the foreground back, and puts the terminal's modes back, when the
// program ends. The seconds tick until the program has been reaped, and an
// interrupt, quit, termination or hangup erases the line, reaches the
// program's group and ends quendrix by the same signal.

// What the signal handlers of the step act on. A handler is handed nothing
// but the signal's number, so this is kept at namespace scope, the one
// thing in quendrix that is. It is set before the handlers are installed,
// or while the signals that they take are blocked.
struct StepState {
    volatile sig_atomic_t wake = -1;          // where SIGCHLD wakes the step: a pipe's write end
    volatile sig_atomic_t group = 0;          // the program's own process group, when it has one
    volatile sig_atomic_t handedOver = 0;     // that group holds the terminal's foreground
    volatile sig_atomic_t modesChanged = 0;   // the terminal's modes are to be put back to `modes`
    struct termios modes {};
};
StepState drawnStep;

// qemu-user enters a signal handler of an x86-64 program with the stack
// misaligned, and the C library's aligned SSE stores (in tcsetattr, for
// one) fault on it there; the handlers align it again on entry.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ALIGNS_STACK __attribute__((force_align_arg_pointer))
#else
#define ALIGNS_STACK
#endif

constexpr int endingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr std::size_t endingCount = sizeof endingSignals / sizeof endingSignals[0];

ALIGNS_STACK void wakeStep(int) {
    const int saved = errno;
    const char byte = 0;
    if (write(drawnStep.wake, &byte, 1) == -1) {
        // a full pipe holds a wake-up already
    }
    errno = saved;
}

// Leaves the terminal as the step found it, erases the status line where
// it may stand, passes the signal on to the program's group, and ends
// quendrix by it. SIGTTOU is blocked in here, so that nothing done from
// the background stops it.
ALIGNS_STACK void endStepBySignal(int sig) {
    if (drawnStep.handedOver) tcsetpgrp(2, getpgrp());
    if (drawnStep.modesChanged) tcsetattr(2, TCSANOW, &drawnStep.modes);
    const pid_t foreground = tcgetpgrp(2);
    if (!drawnStep.handedOver && (foreground == -1 || foreground == getpgrp())) {
        if (write(2, "\r\033[K", 4) == -1) {
            // nothing is left to tell a failure to
        }
    }
    if (drawnStep.group > 0) kill(-drawnStep.group, sig);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    kill(getpid(), sig);  // blocked until this handler returns, then taken by the default
}

// The signals that the step takes for itself, and what they did before.
struct StepSignals {
    sigset_t taken;     // SIGCHLD and the ending signals that quendrix took
    sigset_t started;   // the mask that quendrix had before the step
    struct sigaction child {};
    struct sigaction ending[endingCount] {};
    bool installed[endingCount] {};
};

Error blockSignals(int how, const sigset_t& set, sigset_t* previous) {
    const int rc = pthread_sigmask(how, &set, previous);
    return rc == 0 ? Error{} : Error{"sigprocmask: " + reason(rc)};
}

// Once takeSignals has succeeded, the masks that it made and read are
// known to be good, and setting them again cannot fail.
void setMask(int how, const sigset_t& set) { pthread_sigmask(how, &set, nullptr); }

// Installs the step's handlers, SIGCHLD's and those of the ending signals
// that are neither ignored nor blocked: one that quendrix was started with
// ignored (nohup, a script's background job) stays so, and so reaches the
// program. The taken signals are left blocked; the mask to restore is kept.
Error takeSignals(StepSignals& signals) {
    sigemptyset(&signals.taken);
    sigaddset(&signals.taken, SIGCHLD);
    if (Error e = blockSignals(SIG_BLOCK, signals.taken, &signals.started)) return e;

    struct sigaction waking {};
    waking.sa_handler = wakeStep;
    sigemptyset(&waking.sa_mask);
    waking.sa_flags = SA_RESTART;
    if (sigaction(SIGCHLD, &waking, &signals.child) == -1) return "sigaction SIGCHLD: " + reason(errno);

    struct sigaction ending {};
    ending.sa_handler = endStepBySignal;
    sigemptyset(&ending.sa_mask);
    for (int sig : endingSignals) sigaddset(&ending.sa_mask, sig);
    sigaddset(&ending.sa_mask, SIGCHLD);
    sigaddset(&ending.sa_mask, SIGTTOU);
    ending.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < endingCount; ++i) {
        const int sig = endingSignals[i];
        if (sigismember(&signals.started, sig) == 1) continue;
        if (sigaction(sig, nullptr, &signals.ending[i]) == -1) return "sigaction: " + reason(errno);
        if (signals.ending[i].sa_handler == SIG_IGN) continue;
        if (sigaction(sig, &ending, nullptr) == -1) return "sigaction: " + reason(errno);
        signals.installed[i] = true;
        sigaddset(&signals.taken, sig);
    }
    return blockSignals(SIG_BLOCK, signals.taken, nullptr);
}

// Puts back what takeSignals changed: the handlers, then the mask. The
// handlers put back are those that sigaction gave, and cannot be refused.
void returnSignals(const StepSignals& signals) {
    setMask(SIG_BLOCK, signals.taken);
    sigaction(SIGCHLD, &signals.child, nullptr);
    for (std::size_t i = 0; i < endingCount; ++i)
        if (signals.installed[i]) sigaction(endingSignals[i], &signals.ending[i], nullptr);
    setMask(SIG_SETMASK, signals.started);
}

// While the step runs, quendrix takes SIGCHLD even if it was started with
// it blocked; the program gets the mask that quendrix was started with.
void openSignals(const StepSignals& signals) {
    sigset_t running = signals.started;
    sigdelset(&running, SIGCHLD);
    setMask(SIG_SETMASK, running);
}

bool takenAsIs(int sig, const sigset_t& mask) {
    struct sigaction action;
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
           sigismember(&mask, sig) == 0;
}

// Whether the program can run as a job of its own: standard error is the
// controlling terminal of quendrix, quendrix leads its foreground, and a
// program that touches it from the background is stopped rather than
// refused (SIGTTIN and SIGTTOU neither ignored nor blocked).
bool canRunAsJob(const StepSignals& signals) {
    return tcgetpgrp(2) == getpgrp() && takenAsIs(SIGTTIN, signals.started) &&
           takenAsIs(SIGTTOU, signals.started);
}

// Keeps the terminal's modes, to be put back, and sets TOSTOP, so that a
// program in the background that writes to the terminal is stopped as one
// that reads it is. A terminal that refuses runs the step without a job.
bool stopBackgroundWrites() {
    if (tcgetattr(2, &drawnStep.modes) == -1) return false;
    struct termios stopping = drawnStep.modes;
    stopping.c_lflag |= TOSTOP;
    if (tcsetattr(2, TCSANOW, &stopping) == -1) return false;
    drawnStep.modesChanged = 1;
    return true;
}

// Runs `call` with SIGTTOU blocked: quendrix may be in the background of
// the terminal while it takes the foreground back or sets its modes.
void withoutStopping(void (*call)()) {
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    if (pthread_sigmask(SIG_BLOCK, &ttou, &previous) != 0) return;
    call();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void takeForeground() {
    if (!drawnStep.handedOver) return;
    tcsetpgrp(2, getpgrp());
    drawnStep.handedOver = 0;
}

void restoreModes() {
    if (!drawnStep.modesChanged) return;
    tcsetattr(2, TCSANOW, &drawnStep.modes);
    drawnStep.modesChanged = 0;
}

// The program's group, stopped at its first use of the terminal, gets the
// terminal's foreground and goes on; the status line goes first, for the
// rest of the drawnStep. While quendrix is not in the foreground itself (a
// shell's bg), it cannot give what it has not, and the group waits.
bool handOver(pid_t group, const sys::Watch& watch) {
    if (tcgetpgrp(2) != getpgrp()) return false;
    if (watch.release) watch.release(watch.context);
    drawnStep.handedOver = 1;
    if (tcsetpgrp(2, group) == -1) drawnStep.handedOver = 0;
    kill(-group, SIGCONT);
    return true;
}

// The program of the step, as far as quendrix has seen it.
struct Program {
    pid_t pid = -1;
    bool asJob = false;       // in a process group of its own, in the background
    bool waiting = false;     // stopped, waiting for the terminal's foreground
    bool ended = false;
    int status = 0;           // its wait status, once it has ended
};

// A job stopped by the terminal wants it. Stopped at the terminal by the
// person (Ctrl-Z) while it holds the foreground, it stops quendrix's own
// process group too, the shell's job that the terminal would have stopped
// had the program not held it (a script or make around quendrix among
// them, whose shell hears of no stop otherwise), and gets the terminal
// back when quendrix is continued in the foreground.
void noteStop(Program& program, int sig) {
    if (sig == SIGTTIN || sig == SIGTTOU) {
        program.waiting = true;
    } else if (sig == SIGTSTP && drawnStep.handedOver) {
        withoutStopping(takeForeground);
        kill(0, SIGTSTP);
        program.waiting = true;
    }
}

// Takes in every change of the program since the last look, without waiting.
Error look(Program& program) {
    while (!program.ended) {
        int status = 0;
        const pid_t r = waitpid(program.pid, &status, WNOHANG | (program.asJob ? WUNTRACED : 0));
        if (r == 0) return {};
        if (r == -1) {
            if (errno == EINTR) continue;
            return "wait: " + reason(errno);
        }
        if (WIFSTOPPED(status)) {
            noteStop(program, WSTOPSIG(status));
            continue;
        }
        program.ended = true;
        program.status = status;
    }
    return {};
}

void drain(int fd) {
    char sink[256];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

Error makeWakePipe(int fds[2]) {
    if (Error e = makePipe(fds)) return e;
    for (int i = 0; i < 2; ++i) {
        const int flags = fcntl(fds[i], F_GETFL);
        if (flags == -1 || fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) == -1) {
            const int code = errno;
            closeAll({fds[0], fds[1]});
            return "pipe: " + reason(code);
        }
    }
    return {};
}

// Takes in both outputs until their end and the program's changes until
// it has been reaped, ticking all the while, and hands the terminal over
// when the program asks for it; closes both pipes. A read that fails
// closes them at once, so that the program is not left writing into them,
// and its end is still waited for.
Error follow(Program& program, int outRead, int errRead, int wakeRead, Bytes& out,
             const sys::Watch& watch, Sink& sink, sys::Tail& errTail, Error& readError) {
    pollfd fds[3] = {{outRead, POLLIN, 0}, {errRead, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int open = 2;
    const auto failed = [&](const std::string& text) -> Error {
        closeAll({fds[0].fd, fds[1].fd});
        return text;
    };
    TickSchedule ticks;
    if (Error e = look(program)) return failed(*e);
    while (open > 0 || !program.ended) {
        if (poll(fds, 3, static_cast<int>(millisecondsToTick(ticks))) == -1) {
            if (errno == EINTR) continue;
            return failed("poll: " + reason(errno));
        }
        tickWhenDue(watch, ticks);
        if (fds[2].revents != 0) {
            drain(wakeRead);
            if (Error e = look(program)) return failed(*e);
        }
        if (program.waiting && handOver(program.pid, watch)) program.waiting = false;
        if (program.ended && drawnStep.handedOver) withoutStopping(takeForeground);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (Error e = takeIn(fds[i], i == 0, open, out, sink, errTail, watch.tailSize)) {
                readError = e;
                closeAll({fds[0].fd, fds[1].fd});
                fds[0].fd = fds[1].fd = -1;
                open = 0;
                break;
            }
        }
    }
    sys::trimTail(errTail, watch.tailSize);
    return {};
}

}  // namespace

sys::Ending runWithStatusLine(const std::string& path, const std::vector<std::string>& argv,
                              Bytes& out, const sys::Watch& watch, sys::Tail& errTail) {
    Sink sink = makeSink(errTail, watch.tailSize);
    ChildIo io;
    if (Error e = openChildIo(io)) return notStarted(*e);
    int wake[2];
    if (Error e = makeWakePipe(wake)) {
        closeAll({io.input, io.outRead, io.outWrite, io.errRead, io.errWrite});
        return notStarted(*e);
    }
    drawnStep.wake = wake[1];
    StepSignals signals;
    Program program;
    Error e = takeSignals(signals);
    if (!e) program.asJob = watch.release && canRunAsJob(signals) && stopBackgroundWrites();
    if (!e) e = spawn(path, argv, io, program.pid, program.asJob, &signals.started);
    closeAll({io.input, io.outWrite, io.errWrite});
    if (!e && program.asJob) drawnStep.group = program.pid;
    if (!e) openSignals(signals);

    sys::Ending end;
    Error readError;
    if (e) {
        closeAll({io.outRead, io.errRead});
        end = notStarted(*e);
    } else if (Error waited = follow(program, io.outRead, io.errRead, wake[0], out, watch, sink, errTail,
                                      readError)) {
        end.kind = sys::Ending::WaitFailed;
        end.reason = *waited;
    } else if (readError) {
        end.kind = sys::Ending::ReadFailed;
        end.reason = *readError;
    } else {
        end = endingOf(program.status);
    }

    setMask(SIG_BLOCK, signals.taken);
    withoutStopping(takeForeground);
    withoutStopping(restoreModes);
    drawnStep.group = 0;
    returnSignals(signals);
    closeAll({wake[0], wake[1]});
    drawnStep.wake = -1;
    return end;
}

}  // namespace posix
