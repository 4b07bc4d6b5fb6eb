// The step with a status line on Linux and macOS: its program run as a job
// of the terminal, the signal handlers that keep the terminal whole, the
// hand-over of the terminal to a program that asks a question, Ctrl-Z.
#include "posix.h"
#include "ticks.h"

#include <cerrno>
#include <csignal>
#include <new>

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
// quendrix then erases its line, draws no more while the program runs,
// hands the terminal's foreground to the program's group and continues it;
// it takes the foreground back, and puts the terminal's modes back, when
// the program ends. The seconds tick until the program has been reaped, and
// an interrupt, quit, termination or hangup erases the line, reaches the
// program's group and ends quendrix by the same signal.
//
// The step stays one job of the shell in every state the shell can put it
// in. Ctrl-Z stops the program's group with quendrix, and quendrix puts the
// terminal back as it found it before it stops. Continued in the
// foreground, it sets TOSTOP again and redraws, or gives the terminal back
// to a program that had it or asked for it; continued in the background, it
// continues the program, and writes nothing to the terminal, neither line
// nor modes, until it has the foreground again. A program that cannot be a
// job of its own shares quendrix's process group and its foreground: no
// line is drawn over what it may write.
//
// TOSTOP is the terminal's, not the program's: while it is set, another
// background job of the same terminal stops at its next write too, and
// stays stopped until its shell continues it (bg). Nothing else tells
// quendrix of a program's first write: the terminal sends no signal for it
// without TOSTOP, and the time of a write, which the terminal's inode
// shows, moves on Linux only every eight seconds. So quendrix holds TOSTOP
// only while it leads the foreground, and puts its old value back whenever
// it leaves the foreground and at the step's end, and the README says how
// to continue such a job.

// What the signal handlers of the step, and the handler of a failed
// allocation, act on. A handler is handed nothing but the signal's number,
// so this is kept at namespace scope, the one thing in quendrix that is.
// It is set before the handlers are installed, or while the signals that
// they take are blocked.
struct StepState {
    volatile sig_atomic_t wake = -1;          // where SIGCHLD wakes the step: a pipe's write end
    volatile sig_atomic_t owner = 0;          // quendrix's process id; a handler that finds
                                              // another runs in a child before its exec
    volatile sig_atomic_t program = 0;        // the program's process id, once it runs
    volatile sig_atomic_t group = 0;          // the program's own process group, when it has one
    volatile sig_atomic_t handedOver = 0;     // that group holds the terminal's foreground
    volatile sig_atomic_t released = 0;       // the program has had the terminal, or shares
                                              // quendrix's: no line is drawn for the step
    volatile sig_atomic_t modesChanged = 0;   // the terminal's modes are to be put back to `modes`
    volatile sig_atomic_t stopAsked = 0;      // a SIGTSTP reached quendrix
    volatile sig_atomic_t continued = 0;      // a SIGCONT reached quendrix
    volatile sig_atomic_t outRead = -1, errRead = -1;  // quendrix's ends of the program's pipes
    struct termios modes {};
    std::new_handler outOfMemory = nullptr;   // the handler of a failed allocation before the step
};
StepState stepForHandlers;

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

// Whether quendrix leads the foreground of the terminal on standard error.
// Where that is no controlling terminal of quendrix's, it leads none.
bool inForeground() { return tcgetpgrp(2) == getpgrp(); }

// fork copies the step's handlers into the child, where they stay until its
// execve puts every caught signal back to its default; the child sets the
// program's signal mask just before that, and a signal taken in between
// would run the handler there. A handler that finds itself in a child
// therefore does what the default would do after the exec: it puts the
// default back and takes the signal again, once it returns.
bool inChild() { return getpid() != stepForHandlers.owner; }

void takeByDefault(int sig) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    kill(getpid(), sig);  // blocked until the handler returns, then taken by the default
}

void wakeTheStep() {
    const char byte = 0;
    if (write(stepForHandlers.wake, &byte, 1) == -1) {
        // a full pipe holds a wake-up already
    }
}

ALIGNS_STACK void wakeStep(int) {
    const int saved = errno;
    wakeTheStep();
    errno = saved;
}

// Ctrl-Z, or a SIGTSTP sent: the step stops, in its loop (see stopTheJob).
ALIGNS_STACK void askStop(int sig) {
    const int saved = errno;
    if (inChild()) {
        takeByDefault(sig);
    } else {
        stepForHandlers.stopAsked = 1;
        wakeTheStep();
    }
    errno = saved;
}

// A shell's fg or bg: the step looks at where it now stands (see goOn).
ALIGNS_STACK void noteContinued(int) {
    const int saved = errno;
    if (!inChild()) {
        stepForHandlers.continued = 1;
        wakeTheStep();
    }
    errno = saved;
}

// Puts the terminal as the step found it, as far as quendrix may touch it:
// the foreground taken back from the program, and, while quendrix leads the
// foreground, the modes put back and the status line erased, unless the
// program has had the terminal since. In the background, the modes are the
// shell's, and the line that the cursor stands on is the person's. Called
// with SIGTTOU blocked; async-signal-safe.
void leaveTerminal() {
    StepState& step = stepForHandlers;
    if (step.handedOver) tcsetpgrp(2, getpgrp());
    step.handedOver = 0;
    if (!inForeground()) return;
    if (step.modesChanged) tcsetattr(2, TCSANOW, &step.modes);
    step.modesChanged = 0;
    if (!step.released) {
        if (write(2, "\r\033[K", 4) == -1) {
            // a terminal that refuses is left as it is
        }
    }
}

// Leaves the terminal as the step found it, passes the signal on to the
// program's group, continued so that a group stopped with quendrix takes
// it, and ends quendrix by it. SIGTTOU is blocked in here, so that nothing
// done from the background stops it.
ALIGNS_STACK void endStepBySignal(int sig) {
    if (inChild()) {
        takeByDefault(sig);
        return;
    }
    leaveTerminal();
    if (stepForHandlers.group > 0) {
        kill(-stepForHandlers.group, sig);
        kill(-stepForHandlers.group, SIGCONT);
    }
    takeByDefault(sig);
}

// The signals that the step takes for itself, and what they did before.
struct StepSignals {
    sigset_t taken;     // SIGCHLD, the ending signals, SIGTSTP and SIGCONT that quendrix took
    sigset_t started;   // the mask that quendrix had before the step
    struct sigaction child {};
    struct sigaction ending[endingCount] {};
    bool installed[endingCount] {};
    struct sigaction stop {}, cont {};
    bool stops = false;  // SIGTSTP and SIGCONT are taken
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
    sigaddset(&ending.sa_mask, SIGTSTP);
    sigaddset(&ending.sa_mask, SIGCONT);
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

bool takenAsIs(int sig, const sigset_t& mask) {
    struct sigaction action;
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
           sigismember(&mask, sig) == 0;
}

// For a program that runs as a job: Ctrl-Z and the shell's fg and bg come
// to the step, unless quendrix was started with SIGTSTP ignored or blocked,
// where Ctrl-Z stops nothing, as before. Left blocked, as takeSignals
// leaves its own.
Error takeStops(StepSignals& signals) {
    if (!takenAsIs(SIGTSTP, signals.started) || sigismember(&signals.started, SIGCONT) == 1) return {};
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGTSTP);
    sigaddset(&both, SIGCONT);
    if (Error e = blockSignals(SIG_BLOCK, both, nullptr)) return e;
    struct sigaction stopping {}, continuing {};
    stopping.sa_handler = askStop;
    continuing.sa_handler = noteContinued;
    sigemptyset(&stopping.sa_mask);
    sigemptyset(&continuing.sa_mask);
    stopping.sa_flags = continuing.sa_flags = SA_RESTART;
    if (sigaction(SIGTSTP, &stopping, &signals.stop) == -1) return "sigaction SIGTSTP: " + reason(errno);
    if (sigaction(SIGCONT, &continuing, &signals.cont) == -1) {
        sigaction(SIGTSTP, &signals.stop, nullptr);
        return "sigaction SIGCONT: " + reason(errno);
    }
    signals.stops = true;
    sigaddset(&signals.taken, SIGTSTP);
    sigaddset(&signals.taken, SIGCONT);
    return {};
}

// Puts back what takeSignals and takeStops changed: the handlers, then the
// mask. The handlers put back are those that sigaction gave, and cannot be
// refused.
void returnSignals(const StepSignals& signals) {
    setMask(SIG_BLOCK, signals.taken);
    sigaction(SIGCHLD, &signals.child, nullptr);
    for (std::size_t i = 0; i < endingCount; ++i)
        if (signals.installed[i]) sigaction(endingSignals[i], &signals.ending[i], nullptr);
    if (signals.stops) {
        sigaction(SIGTSTP, &signals.stop, nullptr);
        sigaction(SIGCONT, &signals.cont, nullptr);
    }
    setMask(SIG_SETMASK, signals.started);
}

// While the step runs, quendrix takes SIGCHLD even if it was started with
// it blocked; the program gets the mask that quendrix was started with.
void openSignals(const StepSignals& signals) {
    sigset_t running = signals.started;
    sigdelset(&running, SIGCHLD);
    setMask(SIG_SETMASK, running);
}

// Whether the program can run as a job of its own: standard error is the
// controlling terminal of quendrix, quendrix leads its foreground, and a
// program that touches it from the background is stopped rather than
// refused (SIGTTIN and SIGTTOU neither ignored nor blocked).
bool canRunAsJob(const StepSignals& signals) {
    return inForeground() && takenAsIs(SIGTTIN, signals.started) && takenAsIs(SIGTTOU, signals.started);
}

// Keeps the terminal's modes, to be put back, and sets TOSTOP, so that a
// program in the background that writes to the terminal is stopped as one
// that reads it is. Modes kept and not yet put back (quendrix was stopped
// by a SIGSTOP, which it cannot see, and the shell has the terminal since)
// stay the ones to put back; TOSTOP is set again over what the shell left.
// False when the terminal refuses.
bool stopBackgroundWrites() {
    StepState& step = stepForHandlers;
    struct termios now;
    if (tcgetattr(2, &now) == -1) return false;
    if (!step.modesChanged) step.modes = now;
    if (now.c_lflag & TOSTOP) {
        step.modesChanged = 1;
        return true;
    }
    now.c_lflag |= TOSTOP;
    if (tcsetattr(2, TCSANOW, &now) == -1) return false;
    step.modesChanged = 1;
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
    if (!stepForHandlers.handedOver) return;
    tcsetpgrp(2, getpgrp());
    stepForHandlers.handedOver = 0;
}

void setTostop() { stopBackgroundWrites(); }

// At the step's end: the modes go back where quendrix set them, and only
// while it leads the foreground; in the background they are the shell's.
void restoreModes() {
    StepState& step = stepForHandlers;
    if (!step.modesChanged) return;
    if (inForeground()) tcsetattr(2, TCSANOW, &step.modes);
    step.modesChanged = 0;
}

// The program's group, stopped at its first use of the terminal or holding
// it when it was stopped, gets the terminal's foreground and goes on; the
// status line goes first, and is not drawn again while the program runs.
// While quendrix is not in the foreground itself (a shell's bg), it cannot
// give what it has not, and the group waits, as any background job waits,
// for the shell's fg.
bool handOver(pid_t group, const sys::Watch& watch) {
    if (!inForeground()) return false;
    if (watch.release) watch.release(watch.context);
    stepForHandlers.released = 1;
    stepForHandlers.handedOver = 1;
    if (tcsetpgrp(2, group) == -1) stepForHandlers.handedOver = 0;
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
// them, whose shell hears of no stop otherwise); quendrix's own SIGTSTP
// then stops the step (see stopTheJob), and the program gets the terminal
// back when quendrix is continued in the foreground.
void noteStop(int sig) {
    if (sig == SIGTSTP && stepForHandlers.handedOver) {
        // The terminal first, while quendrix can still take it: the shell
        // takes it as soon as it sees the job stopped.
        withoutStopping(leaveTerminal);
        kill(0, SIGTSTP);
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
            const int sig = WSTOPSIG(status);
            if (sig == SIGTTIN || sig == SIGTTOU) program.waiting = true;
            noteStop(sig);
            continue;
        }
        program.ended = true;
        program.status = status;
    }
    return {};
}

// Ctrl-Z reached quendrix's process group, or the program's while it held
// the terminal: the program's group stops (SIGSTOP, which it cannot refuse
// from the background, where it has nothing of the terminal's to put back),
// the terminal is left as the step found it, and quendrix stops itself by
// the same SIGTSTP, by default, so that the shell sees its job stopped as
// by any Ctrl-Z. It goes on here when it is continued, or at once where the
// system discards the stop (a process group that no shell waits for).
void stopTheJob(const Program& program) {
    if (!program.ended && program.asJob) kill(-program.pid, SIGSTOP);
    withoutStopping(leaveTerminal);
    // The default for a signal that takeStops took, then the handler that
    // sigaction gave back: neither can be refused.
    struct sigaction asked {}, fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGTSTP, &fallback, &asked);
    kill(getpid(), SIGTSTP);
    sigaction(SIGTSTP, &asked, nullptr);
    stepForHandlers.continued = 1;
}

// quendrix goes on, after a stop or a shell's fg or bg. In the foreground,
// the program that had the terminal, or asked for it, gets it; otherwise
// TOSTOP is set again, since the shell has put its own modes in place, the
// line is drawn at once, and the program goes on. In the background, the
// program goes on unless it waits for the terminal, and the status line is
// no more quendrix's to erase.
void goOn(Program& program, const sys::Watch& watch) {
    if (program.ended) return;
    const bool foreground = inForeground();
    if (foreground && (program.waiting || stepForHandlers.released)) {
        if (handOver(program.pid, watch)) program.waiting = false;
        return;
    }
    if (foreground) withoutStopping(setTostop);
    if (!program.waiting) kill(-program.pid, SIGCONT);
    if (watch.tick) watch.tick(watch.context);
}

// A failed allocation while the program runs, from the loop's reading or
// drawing: the run is over. The terminal is left as the step found it, the
// program is ended and waited for, as any failure of the step waits for it,
// and the handler that was in place before the step tells of the failure.
void endStepForWantOfMemory() {
    StepState& step = stepForHandlers;
    std::set_new_handler(step.outOfMemory);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    leaveTerminal();
    closeAll({step.outRead, step.errRead});
    const pid_t target = step.group > 0 ? -step.group : step.program;
    if (step.program > 0) {
        kill(target, SIGTERM);
        kill(target, SIGCONT);
        int status = 0;
        waitFor(step.program, status);
    }
    if (step.outOfMemory) step.outOfMemory();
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

// What the step's loop reads and fills: the program's two outputs and the
// wake-up pipe, and where what they bring goes.
struct StepIo {
    int outRead, errRead, wakeRead;
    Bytes& out;
    Sink& sink;
    sys::Tail& errTail;
    Error readError;  // a read that failed; the program was still waited for
};

// Takes in both outputs until their end and the program's changes until
// it has been reaped, ticking all the while, and hands the terminal over
// when the program asks for it; closes both pipes. A read that fails
// closes them at once, so that the program is not left writing into them,
// and its end is still waited for.
Error follow(Program& program, StepIo& io, const sys::Watch& watch) {
    pollfd fds[3] = {{io.outRead, POLLIN, 0}, {io.errRead, POLLIN, 0}, {io.wakeRead, POLLIN, 0}};
    int open = 2;
    const auto failed = [&](const std::string& text) -> Error {
        closeAll({fds[0].fd, fds[1].fd});
        stepForHandlers.outRead = stepForHandlers.errRead = -1;
        return text;
    };
    TickSchedule ticks;
    if (Error e = look(program)) return failed(*e);
    while (open > 0 || !program.ended) {
        if (poll(fds, 3, static_cast<int>(millisecondsToTick(ticks))) == -1) {
            if (errno == EINTR) continue;
            return failed("poll: " + reason(errno));
        }
        if (fds[2].revents != 0) {
            drain(io.wakeRead);
            if (Error e = look(program)) return failed(*e);
        }
        if (stepForHandlers.stopAsked) {
            stepForHandlers.stopAsked = 0;
            stopTheJob(program);
        }
        if (stepForHandlers.continued) {
            stepForHandlers.continued = 0;
            goOn(program, watch);
        }
        tickWhenDue(watch, ticks);
        if (program.waiting && handOver(program.pid, watch)) program.waiting = false;
        if (program.ended && stepForHandlers.handedOver) withoutStopping(takeForeground);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (Error e = takeIn(fds[i], i == 0, open, io.out, io.sink, io.errTail, watch.tailSize)) {
                io.readError = e;
                closeAll({fds[0].fd, fds[1].fd});
                fds[0].fd = fds[1].fd = -1;
                stepForHandlers.outRead = stepForHandlers.errRead = -1;
                open = 0;
                break;
            }
            (i == 0 ? stepForHandlers.outRead : stepForHandlers.errRead) = fds[i].fd;
        }
    }
    stepForHandlers.outRead = stepForHandlers.errRead = -1;
    sys::trimTail(io.errTail, watch.tailSize);
    return {};
}

}  // namespace

sys::Ending runWithStatusLine(const std::string& path, const std::vector<std::string>& argv,
                              Bytes& out, const sys::Watch& watch, sys::Tail& errTail) {
    Sink sink = makeSink(errTail, watch.tailSize);
    ChildIo child;
    if (Error e = openChildIo(child)) return notStarted(*e);
    int wake[2];
    if (Error e = makeWakePipe(wake)) {
        closeAll({child.input, child.outRead, child.outWrite, child.errRead, child.errWrite});
        return notStarted(*e);
    }
    StepState& step = stepForHandlers;
    step.wake = wake[1];
    step.owner = getpid();
    step.released = 0;
    step.stopAsked = step.continued = 0;
    StepSignals signals;
    Program program;
    Error e = takeSignals(signals);
    if (!e) program.asJob = watch.release && canRunAsJob(signals) && stopBackgroundWrites();
    if (!e && program.asJob) e = takeStops(signals);
    if (!e && !program.asJob && watch.release) {
        // It shares quendrix's process group, and the foreground when
        // quendrix has it: nothing tells what it writes to the terminal,
        // so no line is drawn over it.
        watch.release(watch.context);
        step.released = 1;
    }
    // The fork and exec. quendrix runs one thread here (the echo's threads
    // have all been joined), so the child copies no lock that another
    // thread holds, and between fork and execve it calls only what is
    // async-signal-safe, on what prepareLaunch made before the fork. The
    // step's handlers are copied into it with their signals blocked; once
    // the child sets the program's mask, one may run there before the
    // exec, and each handler, finding itself outside quendrix (inChild),
    // does what the default does, which is what the program meets after
    // the exec. The program's process group is made in the child before
    // the exec, and quendrix learns of the exec only after it, so the group
    // exists before quendrix signals it or gives it the terminal.
    if (!e) e = spawn(path, argv, child, program.pid, program.asJob, &signals.started);
    closeAll({child.input, child.outWrite, child.errWrite});
    bool memoryWatched = false;
    if (!e) {
        step.program = program.pid;
        if (program.asJob) step.group = program.pid;
        step.outRead = child.outRead;
        step.errRead = child.errRead;
        step.outOfMemory = std::set_new_handler(endStepForWantOfMemory);
        memoryWatched = true;
        openSignals(signals);
    }

    sys::Ending end;
    StepIo io{child.outRead, child.errRead, wake[0], out, sink, errTail, {}};
    if (e) {
        closeAll({child.outRead, child.errRead});
        end = notStarted(*e);
    } else if (Error waited = follow(program, io, watch)) {
        end.kind = sys::Ending::WaitFailed;
        end.reason = *waited;
    } else if (io.readError) {
        end.kind = sys::Ending::ReadFailed;
        end.reason = *io.readError;
    } else {
        end = endingOf(program.status);
    }

    setMask(SIG_BLOCK, signals.taken);
    if (memoryWatched) std::set_new_handler(step.outOfMemory);
    withoutStopping(takeForeground);
    withoutStopping(restoreModes);
    // Left in the background (bg), the line that quendrix drew has scrolled
    // on with the person's own work: the terminal forgets it, unerased.
    if (!inForeground() && watch.tick) watch.tick(watch.context);
    step.group = 0;
    step.program = 0;
    step.outRead = step.errRead = -1;
    returnSignals(signals);
    closeAll({wake[0], wake[1]});
    step.wake = -1;
    return end;
}

}  // namespace posix
