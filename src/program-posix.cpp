// Starting a program on Linux and macOS and taking in what it writes: the
// fork and exec with the child's report of a failed exec, its pipes, and the
// wait for its end, for a step without a status line.
#include "posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace posix {

static std::string describeSignal(int sig) {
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

static bool leftCoreDump(int status) {
#ifdef WCOREDUMP
    return WCOREDUMP(status);
#else
    return (status & 0200) != 0;  // the core flag, where the macro is not declared
#endif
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
        if (int code = setCloseOnExec(fds[i])) {
            closeAll({fds[0], fds[1]});
            return "pipe: " + reason(code);
        }
    }
    return {};
}

// A larger pipe lets a program that writes much hand it over in fewer, larger
// reads. Linux only; where the system refuses, the default size serves.
static void widenPipe(int fd) {
#ifdef F_SETPIPE_SZ
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void)fd;
#endif
}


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

static Launch prepareLaunch(const std::string& path, const std::vector<std::string>& argv,
                     const ChildIo& io, int reportWrite) {
    Launch launch{path.c_str(), {}, &io, reportWrite};
    for (const std::string& word : argv) launch.words.push_back(const_cast<char*>(word.c_str()));
    launch.words.push_back(nullptr);
    return launch;
}

// Sends the error code to the parent and ends the child.
[[noreturn]] static void failInChild(int reportWrite, int code) {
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
[[noreturn]] static void execChild(const Launch& launch) {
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
static int readExecReport(int reportRead) {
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
            const ChildIo& io, pid_t& pid, bool ownGroup, const sigset_t* mask) {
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
static Error newBlock(Bytes::Block& block) {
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

static Error appendTo(Bytes& out, int fd, bool& ended) {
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

Sink makeSink(sys::Tail& tail, std::size_t tailSize) {
    Sink sink{std::vector<char>(Sink::size)};
    if (tailSize > 0) tail.bytes.reserve(2 * tailSize + Sink::size);  // keepTail's most
    return sink;
}

static Error discardFrom(int fd, bool& ended, Sink& sink, sys::Tail& tail, std::size_t tailSize) {
    ssize_t n = read(fd, sink.data.data(), sink.data.size());
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? Error{} : "read: " + reason(errno);
    if (tailSize > 0) sys::keepTail(tail, sink.data.data(), static_cast<std::size_t>(n), tailSize);
    ended = n == 0;
    return {};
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
static Error collect(int outRead, int errRead, Bytes& out, const sys::Watch& watch, Sink& sink,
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

sys::Ending notStarted(const std::string& why) {
    sys::Ending end;
    end.kind = sys::Ending::NotStarted;
    end.reason = why;
    return end;
}


}  // namespace posix

namespace sys {

using namespace posix;

Ending runProcess(const std::string& path, const std::vector<std::string>& argv, Bytes& out,
                  const Watch& watch, Tail& errTail) {
    if (watch.tick) return runWithStatusLine(path, argv, out, watch, errTail);
    Ending end;
    Sink sink = makeSink(errTail, watch.tailSize);
    ChildIo io;
    if (Error e = openChildIo(io)) return notStarted(*e);
    pid_t pid = -1;
    Error started = spawn(path, argv, io, pid);
    closeAll({io.input, io.outWrite, io.errWrite});
    if (started) {
        closeAll({io.outRead, io.errRead});
        return notStarted(*started);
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

}  // namespace sys
