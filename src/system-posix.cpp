// The primitives of system.h for Linux and macOS, with POSIX calls; two
// Linux-only speed-ups (wider pipes, huge pages) sit behind their macros.
#include "system.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

// The system's wording of an error code, in lower case.
std::string reason(int code) {
    std::string text = std::generic_category().message(code);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string describeSignal(int sig) {
    struct Name { int sig; const char* text; };
    static const Name names[] = {
        {SIGHUP, "hangup"},
        {SIGINT, "interrupt"},
        {SIGQUIT, "quit"},
        {SIGILL, "illegal instruction"},
        {SIGTRAP, "trace/breakpoint trap"},
        {SIGABRT, "aborted"},
        {SIGBUS, "bus error"},
        {SIGFPE, "floating point exception"},
        {SIGKILL, "killed"},
        {SIGUSR1, "user defined signal 1"},
        {SIGSEGV, "segmentation fault"},
        {SIGUSR2, "user defined signal 2"},
        {SIGPIPE, "broken pipe"},
        {SIGALRM, "alarm clock"},
        {SIGTERM, "terminated"},
        {SIGCHLD, "child exited"},
        {SIGCONT, "continued"},
        {SIGSTOP, "stopped (signal)"},
        {SIGTSTP, "stopped"},
        {SIGTTIN, "stopped (tty input)"},
        {SIGTTOU, "stopped (tty output)"},
        {SIGURG, "urgent I/O condition"},
        {SIGXCPU, "CPU time limit exceeded"},
        {SIGXFSZ, "file size limit exceeded"},
        {SIGVTALRM, "virtual timer expired"},
        {SIGPROF, "profiling timer expired"},
        {SIGSYS, "bad system call"},
#ifdef SIGSTKFLT
        {SIGSTKFLT, "stack fault"},
#endif
#ifdef SIGWINCH
        {SIGWINCH, "window changed"},
#endif
#ifdef SIGIO
        {SIGIO, "I/O possible"},
#endif
#ifdef SIGPWR
        {SIGPWR, "power failure"},
#endif
#ifdef SIGEMT
        {SIGEMT, "EMT trap"},
#endif
#ifdef SIGINFO
        {SIGINFO, "information request"},
#endif
    };
    for (const Name& name : names)
        if (name.sig == sig) return name.text;
    return "signal " + std::to_string(sig);
}

// Before 2.33, glibc's stat is no symbol of the C library but a wrapper
// around its __xstat that is linked into the program. Built against a newer
// glibc's headers for such an old one (the portable Linux build, with Zig),
// the program gets Zig's wrapper, which sets an errno of its own and leaves
// the C library's untouched; so there it calls __xstat as glibc's wrapper
// does, with the processor's _STAT_VER: 1 on x86-64, 0 on aarch64 (whose
// struct stat is the kernel's own).
#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ < 33 && !defined(_STAT_VER) && \
    (defined(__x86_64__) || defined(__aarch64__))
extern "C" int __xstat(int version, const char* path, struct stat* st);
#if defined(__x86_64__)
constexpr int statVersion = 1;
#else
constexpr int statVersion = 0;
#endif
int statPath(const char* path, struct stat* st) { return __xstat(statVersion, path, st); }
#else
int statPath(const char* path, struct stat* st) { return stat(path, st); }
#endif

bool leftCoreDump(int status) {
#ifdef WCOREDUMP
    return WCOREDUMP(status);
#else
    return (status & 0200) != 0;  // the core flag, where the macro is not declared
#endif
}

Error setCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1) return reason(errno);
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return reason(errno);
    return {};
}

// Closes descriptors that quendrix is done with. A failed close changes
// nothing that quendrix reads or reports, so there is nothing to do about one.
void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

// pipe2 is not on every system. Pipes are made only while quendrix runs one
// thread, and it starts no process between the two calls, so setting the
// flag afterwards leaves no window for a leak.
Error makePipe(int fds[2]) {
    if (pipe(fds) == -1) return "pipe: " + reason(errno);
    for (int i = 0; i < 2; ++i) {
        if (Error e = setCloseOnExec(fds[i])) {
            closeAll({fds[0], fds[1]});
            return "pipe: " + *e;
        }
    }
    return {};
}

// A larger pipe lets a program that writes much hand it over in fewer, larger
// reads. Linux only; where the system refuses, the default size serves.
void widenPipe(int fd) {
#ifdef F_SETPIPE_SZ
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void)fd;
#endif
}

// The three descriptors of the child, all ours, all above 2 (see startup).
struct ChildIo {
    int input = -1;
    int outRead = -1, outWrite = -1;
    int errRead = -1, errWrite = -1;
};

Error openChildIo(ChildIo& io) {
    io.input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (io.input == -1) return "open /dev/null: " + reason(errno);
    int out[2], err[2];
    if (Error e = makePipe(out)) {
        closeAll({io.input});
        return e;
    }
    if (Error e = makePipe(err)) {
        closeAll({io.input, out[0], out[1]});
        return e;
    }
    widenPipe(out[0]);
    widenPipe(err[0]);
    io.outRead = out[0];
    io.outWrite = out[1];
    io.errRead = err[0];
    io.errWrite = err[1];
    return {};
}

// What the child needs, made before the fork: after it, the child may call
// only what is async-signal-safe, and allocates nothing.
struct Launch {
    const char* path;
    std::vector<char*> words;  // argv, ending in a null pointer
    const ChildIo* io;
    int reportWrite;  // close-on-exec: closed by a successful exec
    bool ownGroup = false;          // in a process group of its own
    const sigset_t* mask = nullptr;  // the signal mask to give it, when not the caller's
};

Launch prepareLaunch(const std::string& path, const std::vector<std::string>& argv,
                     const ChildIo& io, int reportWrite) {
    Launch launch{path.c_str(), {}, &io, reportWrite};
    for (const std::string& word : argv) launch.words.push_back(const_cast<char*>(word.c_str()));
    launch.words.push_back(nullptr);
    return launch;
}

// Sends the error code to the parent and ends the child.
[[noreturn]] void failInChild(int reportWrite, int code) {
    const char* data = reinterpret_cast<const char*>(&code);
    std::size_t left = sizeof code;
    while (left > 0) {
        ssize_t n = write(reportWrite, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    _exit(127);
}

// In the child: its standard descriptors, then the program. The three
// descriptors given are all above 2 (see startup), so each dup2 clears
// close-on-exec on its copy; every other descriptor is close-on-exec, so
// that the program gets 0, 1 and 2 alone. The signal dispositions and mask
// stay those that quendrix was started with, as a shell's children keep
// them: an ignored SIGHUP (nohup) or SIGINT (a background job) stays
// ignored in pip3 and PyInstaller.
[[noreturn]] void execChild(const Launch& launch) {
    if (launch.ownGroup && setpgid(0, 0) == -1) failInChild(launch.reportWrite, errno);
    const int targets[3] = {launch.io->input, launch.io->outWrite, launch.io->errWrite};
    for (int fd = 0; fd < 3; ++fd) {
        while (dup2(targets[fd], fd) == -1) {
            if (errno != EINTR) failInChild(launch.reportWrite, errno);
        }
    }
    if (launch.mask) sigprocmask(SIG_SETMASK, launch.mask, nullptr);
    execve(launch.path, launch.words.data(), environ);
    failInChild(launch.reportWrite, errno);
}

// Waits for the child's report on the pipe: the pipe's end, when the exec
// closed it, or the error code that made the child give up. A failure to
// read it is told as the code of that failure.
int readExecReport(int reportRead) {
    int code = 0;
    char* data = reinterpret_cast<char*>(&code);
    std::size_t got = 0;
    while (got < sizeof code) {
        ssize_t n = read(reportRead, data + got, sizeof code - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof code ? code : 0;
}

Error waitFor(pid_t pid, int& status) {
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return {};
        if (r == -1 && errno == EINTR) continue;
        return "wait: " + reason(r == -1 ? errno : ECHILD);
    }
}

// Starts the program in a child of its own, and learns whether its exec
// succeeded from a close-on-exec pipe, through which the child sends the
// error code when it fails. posix_spawn cannot tell that everywhere: glibc
// before 2.24, and any emulator of the system's calls, have the child exit
// with 127 instead. Given `ownGroup`, the program leads a process group of
// its own; given `mask`, it starts with that signal mask.
Error spawn(const std::string& path, const std::vector<std::string>& argv,
            const ChildIo& io, pid_t& pid, bool ownGroup = false, const sigset_t* mask = nullptr) {
    int report[2];
    if (Error e = makePipe(report)) return e;
    Launch launch = prepareLaunch(path, argv, io, report[1]);
    launch.ownGroup = ownGroup;
    launch.mask = mask;
    pid = fork();
    if (pid == 0) execChild(launch);
    const int forked = errno;
    closeAll({report[1]});
    if (pid == -1) {
        closeAll({report[0]});
        return reason(forked);
    }
    const int code = readExecReport(report[0]);
    closeAll({report[0]});
    if (code == 0) return {};
    int status = 0;
    waitFor(pid, status);  // the child has given up; its status says nothing more
    return reason(code);
}

// Blocks are aligned to their size, and on Linux marked for huge pages, so
// that filling one costs one page fault instead of hundreds. The mark is
// advice: where the system declines it, ordinary pages serve.
Error newBlock(Bytes::Block& block) {
    void* data = nullptr;
    int rc = posix_memalign(&data, Bytes::blockSize, Bytes::blockSize);
    if (rc != 0) return "read: " + reason(rc);
#ifdef MADV_HUGEPAGE
    madvise(data, Bytes::blockSize, MADV_HUGEPAGE);
#endif
    block.data.reset(static_cast<unsigned char*>(data));
    block.size = 0;
    return {};
}

Error appendTo(Bytes& out, int fd, bool& ended) {
    if (out.blocks.empty() || out.blocks.back().size == Bytes::blockSize) {
        Bytes::Block block;
        if (Error e = newBlock(block)) return e;
        out.blocks.push_back(std::move(block));
    }
    Bytes::Block& last = out.blocks.back();
    ssize_t n = read(fd, last.data.get() + last.size, Bytes::blockSize - last.size);
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? Error{} : "read: " + reason(errno);
    last.size += static_cast<std::size_t>(n);
    ended = n == 0;
    return {};
}

// Where standard error is read into. It is made before the program starts,
// off the stack, which may be small (ulimit -s), and with room for the tail
// kept of it, so that reading allocates nothing more but the blocks of
// standard output.
struct Sink {
    static constexpr std::size_t size = 64 * 1024;
    std::vector<char> data;
};

Sink makeSink(sys::Tail& tail, std::size_t tailSize) {
    Sink sink{std::vector<char>(Sink::size)};
    if (tailSize > 0) tail.bytes.reserve(2 * tailSize + Sink::size);  // keepTail's most
    return sink;
}

Error discardFrom(int fd, bool& ended, Sink& sink, sys::Tail& tail, std::size_t tailSize) {
    ssize_t n = read(fd, sink.data.data(), sink.data.size());
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? Error{} : "read: " + reason(errno);
    if (tailSize > 0) sys::keepTail(tail, sink.data.data(), static_cast<std::size_t>(n), tailSize);
    ended = n == 0;
    return {};
}

using Clock = std::chrono::steady_clock;

// How long poll is to wait for the next tick.
int pollTimeout(Clock::time_point nextTick) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Ticks when the next tick is due, and makes the one after it due a second
// later, or, when the ticks have fallen behind, a second from now.
void tickWhenDue(const sys::Watch& watch, Clock::time_point& nextTick) {
    const Clock::time_point now = Clock::now();
    if (now < nextTick) return;
    watch.tick(watch.context);
    nextTick += std::chrono::seconds(1);
    if (nextTick <= now) nextTick = now + std::chrono::seconds(1);
}

void closeStillOpen(const pollfd (&fds)[2]) {
    for (const pollfd& fd : fds) closeAll({fd.fd});
}

// Takes in what one ready pipe holds: standard output into `out`, standard
// error through the sink. At its end the pipe is closed and left out of the
// poll, and `open` counts one fewer.
Error takeIn(pollfd& fd, bool isOutput, int& open, Bytes& out, Sink& sink, sys::Tail& errTail,
             std::size_t tailSize) {
    if (fd.revents & POLLNVAL) return "poll: " + reason(EBADF);
    bool ended = false;
    Error e = isOutput ? appendTo(out, fd.fd, ended) : discardFrom(fd.fd, ended, sink, errTail, tailSize);
    if (e) return e;
    if (ended) {
        closeAll({fd.fd});
        fd.fd = -1;  // poll passes over negative descriptors
        --open;
    }
    return {};
}

// Takes in standard output and standard error as they come, until both
// reach their end, so that neither pipe fills and stalls the child, for a
// step without a status line. Both descriptors are closed when it returns,
// whether or not reading failed.
Error collect(int outRead, int errRead, Bytes& out, const sys::Watch& watch, Sink& sink,
              sys::Tail& errTail) {
    pollfd fds[2] = {{outRead, POLLIN, 0}, {errRead, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) == -1) {
            if (errno == EINTR) continue;
            const int failed = errno;
            closeStillOpen(fds);
            return "poll: " + reason(failed);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (Error e = takeIn(fds[i], i == 0, open, out, sink, errTail, watch.tailSize)) {
                closeStillOpen(fds);
                return e;
            }
        }
    }
    sys::trimTail(errTail, watch.tailSize);
    return {};
}

sys::Ending endingOf(int status) {
    sys::Ending end;
    if (WIFSIGNALED(status)) {
        end.kind = sys::Ending::Signaled;
        end.signal = describeSignal(WTERMSIG(status));
        end.coreDumped = leftCoreDump(status);
    } else {
        end.kind = sys::Ending::Exited;
        end.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    return end;
}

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
    Clock::time_point nextTick = Clock::now() + std::chrono::seconds(1);
    if (Error e = look(program)) return failed(*e);
    while (open > 0 || !program.ended) {
        if (poll(fds, 3, pollTimeout(nextTick)) == -1) {
            if (errno == EINTR) continue;
            return failed("poll: " + reason(errno));
        }
        tickWhenDue(watch, nextTick);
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

sys::Ending notStarted(const std::string& why) {
    sys::Ending end;
    end.kind = sys::Ending::NotStarted;
    end.reason = why;
    return end;
}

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

// A descriptor 0, 1 or 2 that quendrix was started without is taken by the
// null device, so that no pipe or file opened later lands on its number. It
// is opened for reading only: a write to a standard output or error that was
// closed then fails with "bad file descriptor", as it would have.
Error reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (errno != EBADF) return "fcntl " + std::to_string(fd) + ": " + reason(errno);
        int got = open("/dev/null", O_RDONLY);
        if (got == -1) return "open /dev/null: " + reason(errno);
        if (got != fd) {
            closeAll({got});
            return "open /dev/null: descriptor " + std::to_string(fd) + " not reclaimed";
        }
    }
    return {};
}

// The numbers of the open descriptors, as the system lists them in
// /proc/self/fd (Linux) or /dev/fd (macOS); the listing's own descriptor is
// among them, and closed by the time they are used. False where there is
// no list to be read whole.
bool listOpenDescriptors(std::vector<int>& fds) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) dir = opendir("/dev/fd");
    if (dir == nullptr) return false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            fds.push_back(std::atoi(entry->d_name));
    }
    const bool whole = errno == 0;
    closedir(dir);
    return whole;
}

Error markCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1 && errno == EBADF) return {};  // not open, or the listing's own, closed since
    if (flags == -1 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1)
        return "fcntl " + std::to_string(fd) + ": " + reason(errno);
    return {};
}

// Marks every descriptor from 3 on close-on-exec in one call, where the
// kernel can (Linux 5.11 on). glibc has no wrapper for close_range before
// 2.34, so it goes through syscall, with the kernel's numbers where the
// headers lack them.
bool markAllCloseOnExec() {
#if defined(__linux__) && (defined(_GNU_SOURCE) || defined(_DEFAULT_SOURCE))
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
    return syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#else
    return false;
#endif
}

// The number below which every descriptor lies: Linux's default ceiling on
// any process's limit on open descriptors. The limit that quendrix runs
// under bounds nothing: a descriptor opened before it was lowered (a
// shell's "exec 200<file; ulimit -n 64") lies above it.
constexpr int descriptorCeiling = 1 << 20;

// Descriptors that quendrix inherited beyond the standard three (a shell's
// "3<file", a caller's leaked pipe) are marked close-on-exec, so that none
// reaches a program it starts; those it opens itself are close-on-exec
// already. Where the system lists no descriptors (no /proc, and so no
// /dev/fd, in a chroot or a container), every number that can be one is
// marked instead.
Error closeInheritedOnExec() {
    std::vector<int> fds;
    if (listOpenDescriptors(fds)) {
        for (int fd : fds) {
            if (fd <= 2) continue;
            if (Error e = markCloseOnExec(fd)) return e;
        }
        return {};
    }
    if (markAllCloseOnExec()) return {};
    for (int fd = 3; fd < descriptorCeiling; ++fd) {
        if (Error e = markCloseOnExec(fd)) return e;
    }
    return {};
}

// Waits until `fd`, which whoever started quendrix may have made
// non-blocking, takes more bytes.
Error awaitWritable(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    while (poll(&ready, 1, -1) == -1) {
        if (errno != EINTR) return reason(errno);
    }
    return {};
}

}  // namespace

void Bytes::Release::operator()(unsigned char* data) const { std::free(data); }

namespace sys {

Error startup() {
    // The time zone is read now, while there is memory for it, so that a
    // failure line still tells the local time when memory has run out.
    tzset();
    if (Error e = reserveStandardDescriptors()) return e;
    if (Error e = closeInheritedOnExec()) return e;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCHLD, &action, nullptr) == -1) return "sigaction SIGCHLD: " + reason(errno);
    return {};
}

Error writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Error e = awaitWritable(fd)) return e;
                continue;
            }
            return reason(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void exitNow(int status) { _exit(status); }

std::optional<std::string> getEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return {};
    return std::string(value);
}

Error setEnv(const char* name, const std::string& value) {
    if (setenv(name, value.c_str(), 1) == -1) return "setenv " + std::string(name) + ": " + reason(errno);
    return {};
}

Error unsetEnv(const char* name) {
    if (unsetenv(name) == -1) return "unsetenv " + std::string(name) + ": " + reason(errno);
    return {};
}

Error inspect(const std::string& path, FileInfo& info) {
    info = FileInfo{};
    struct stat st;
    if (statPath(path.c_str(), &st) == -1) return reason(errno);
    info.exists = true;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    info.anyExecuteBit = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return {};
}

Ending runProcess(const std::string& path, const std::vector<std::string>& argv, Bytes& out,
                  const Watch& watch, Tail& errTail) {
    if (watch.tick) return runWithStatusLine(path, argv, out, watch, errTail);
    Ending end;
    Sink sink = makeSink(errTail, watch.tailSize);
    ChildIo io;
    if (Error e = openChildIo(io)) {
        end.kind = Ending::NotStarted;
        end.reason = *e;
        return end;
    }
    pid_t pid = -1;
    Error started = spawn(path, argv, io, pid);
    closeAll({io.input, io.outWrite, io.errWrite});
    if (started) {
        closeAll({io.outRead, io.errRead});
        end.kind = Ending::NotStarted;
        end.reason = *started;
        return end;
    }

    if (Error e = collect(io.outRead, io.errRead, out, watch, sink, errTail)) {
        // With quendrix's ends of its pipes closed, the program ends at its
        // next write, if not before; it is waited for, so that it never
        // outlives the failure that it caused. How it ended is not told:
        // the failure to read is.
        int status = 0;
        waitFor(pid, status);
        end.kind = Ending::ReadFailed;
        end.reason = *e;
        return end;
    }
    int status = 0;
    if (Error e = waitFor(pid, status)) {
        end.kind = Ending::WaitFailed;
        end.reason = *e;
        return end;
    }
    return endingOf(status);
}

Error changeDirectory(const std::string& path) {
    if (chdir(path.c_str()) == -1) return "chdir " + path + ": " + reason(errno);
    return {};
}

Error workingDirectory(std::string& dir) {
    struct stat dot;
    if (statPath(".", &dot) == -1) return "stat .: " + reason(errno);

    const char* pwd = std::getenv("PWD");
    struct stat named;
    if (pwd && pwd[0] == '/' && statPath(pwd, &named) == 0 && named.st_dev == dot.st_dev &&
        named.st_ino == dot.st_ino) {
        dir = pwd;
        return {};
    }

    std::vector<char> buffer(PATH_MAX);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "getwd: " + reason(errno);
        buffer.resize(buffer.size() * 2);
    }
    dir = buffer.data();
    return {};
}

namespace {

struct ThreadTask {
    void (*task)(void*, std::size_t);
    void* context;
    std::size_t index;
};

void* runThreadTask(void* arg) {
    ThreadTask* t = static_cast<ThreadTask*>(arg);
    t->task(t->context, t->index);
    return nullptr;
}

}  // namespace

void parallel(std::size_t count, void (*task)(void*, std::size_t), void* context) {
    std::vector<ThreadTask> tasks(count);
    std::vector<pthread_t> threads(count);
    std::vector<bool> started(count, false);
    for (std::size_t i = 1; i < count; ++i) {
        tasks[i] = {task, context, i};
        started[i] = pthread_create(&threads[i], nullptr, runThreadTask, &tasks[i]) == 0;
    }
    task(context, 0);
    for (std::size_t i = 1; i < count; ++i) {
        if (!started[i]) task(context, i);  // no thread to be had: the work is done here
    }
    for (std::size_t i = 1; i < count; ++i) {
        if (started[i]) pthread_join(threads[i], nullptr);
    }
}

std::size_t processorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

bool stderrIsTerminal() { return isatty(2) == 1; }  // anything else is no terminal, closed included

bool stdoutIsPipe() {
    struct stat st;
    return fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool terminalRedraws() {
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string(term) != "dumb";
}

int terminalColumns() {
    // Where standard error is no controlling terminal of quendrix's (an
    // error), there is no foreground to be out of.
    const pid_t foreground = tcgetpgrp(2);
    if (foreground != -1 && foreground != getpgrp()) return 0;
#ifdef TIOCGWINSZ
    struct winsize size {};
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

Error rewriteTerminalLine(const std::string& text) {
    const std::string line = "\r\033[K" + text;  // to the line's start, then erase to its end
    return writeAll(2, line.data(), line.size());
}

Timestamp localTimestamp() {
    Timestamp stamp;
    std::time_t now = std::time(nullptr);
    tzset();
    struct tm local;
    int n = 0;
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr)
        n = std::snprintf(stamp.text, sizeof stamp.text, "0000/00/00 00:00:00");
    else
        n = std::snprintf(stamp.text, sizeof stamp.text, "%04d/%02d/%02d %02d:%02d:%02d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    stamp.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp.text - 1) : 0;
    return stamp;
}

}  // namespace sys
