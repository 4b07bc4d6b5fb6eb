// The operating system's primitives that quendrix needs, behind one small
// interface: for Linux and macOS the *-posix.cpp files implement it
// (system-posix.cpp this process, program-posix.cpp the programs it starts,
// job-posix.cpp the step with a status line, descriptors-posix.cpp what the
// programs inherit), the *-win32.cpp files of the same names for Windows.
//
// Every call that can fail returns an Error beside its result; an absent
// Error means success. Texts of errors carry the system's own reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using Error = std::optional<std::string>;

// Bytes captured from a program, kept in fixed-size blocks so that growing
// the capture never copies what is already held. Every block but the last
// is full.
struct Bytes {
    static constexpr std::size_t blockSize = 2 << 20;
    struct Release {
        void operator()(unsigned char* data) const;  // gives a block back to the system
    };
    struct Block {
        std::unique_ptr<unsigned char[], Release> data;
        std::size_t size = 0;
    };
    std::vector<Block> blocks;
};

namespace sys {

// Called first in main. A descriptor 0, 1 or 2 that is closed is taken by
// the null device, so that no pipe or file opened later gets its number,
// while a write to a closed standard output still fails; descriptors
// inherited beyond those three are kept from every program quendrix starts;
// an inherited SIGCHLD of "ignore" is put back to the default, so that the
// exit status of every program is there to be waited for. On Windows, the
// console's Ctrl-C and Ctrl-Break are taken for the steps (see runProcess).
Error startup();

// Writes all of `size` bytes to descriptor 1 or 2, across short writes and
// interruptions, waiting whenever a non-blocking descriptor is full. The
// error carries the system's reason alone.
Error writeAll(int fd, const char* data, std::size_t size);

// Ends the process at once with `status`, without any clean-up.
[[noreturn]] void exitNow(int status);

// The value of an environment variable; absent when it is unset.
std::optional<std::string> getEnv(const char* name);
Error setEnv(const char* name, const std::string& value);
Error unsetEnv(const char* name);

// What the search for a program needs to know of a file.
struct FileInfo {
    bool exists = false;
    bool isDirectory = false;
    bool isRegular = false;
    bool anyExecuteBit = false;
};
// Examines `path`, following symbolic links; the error is the system's
// reason why it cannot be examined.
Error inspect(const std::string& path, FileInfo& info);

// How a program that was started came to its end.
struct Ending {
    enum Kind { Exited, Signaled, NotStarted, WaitFailed, ReadFailed };
    Kind kind = Exited;
    std::uint32_t code = 0;     // Exited: the exit code
    std::string signal;         // Signaled: the signal's description
    bool coreDumped = false;    // Signaled: it left a core dump
    std::string reason;         // NotStarted: the system's reason alone;
                                // WaitFailed, ReadFailed: the whole text
};

// What a person at a terminal needs while a program runs. Left empty, the
// program is waited for without a timeout and its standard error is thrown
// away unseen. With a tick, a status line is drawn while the program runs;
// on Linux and macOS the program then runs as a job of its own where it
// can, and gets the terminal when it reads from it or writes to it, after
// `release`.
struct Watch {
    void (*tick)(void* context) = nullptr;  // called about once a second
    void* context = nullptr;
    std::size_t tailSize = 0;  // how much of the end of standard error to keep
    void (*release)(void* context) = nullptr;  // the program takes the terminal: the line goes, for good
};

// The end of what a program wrote on its standard error.
struct Tail {
    std::string bytes;  // its last bytes, at most the watch's tailSize of them
    bool cut = false;   // it wrote more than those
};

// Keeps the last `size` bytes of what passes through `tail`. It trims only
// when twice that is held, so that each byte is moved about once; trimTail
// makes the end exact when no more bytes come.
inline void keepTail(Tail& tail, const char* data, std::size_t length, std::size_t size) {
    tail.bytes.append(data, length);
    if (tail.bytes.size() < 2 * size) return;
    tail.bytes.erase(0, tail.bytes.size() - size);
    tail.cut = true;
}

inline void trimTail(Tail& tail, std::size_t size) {
    if (tail.bytes.size() <= size) return;
    tail.bytes.erase(0, tail.bytes.size() - size);
    tail.cut = true;
}

// Starts the program at `path` (not looked up), with `argv` as its words,
// standard input on the null device, standard output captured into `out`
// and standard error read and thrown away but for the end that `watch`
// asks for, kept in `errTail`; returns when it has ended and both its
// outputs are closed. With a tick, the ticks go on until then; an
// interrupt, quit, termination or hangup that reaches quendrix meanwhile
// erases the status line and ends quendrix by the same signal, passed on
// to a program that runs as a job of its own. On Windows the program runs
// in a job object that ends it, and all it started, when the step ends or
// quendrix does; a Ctrl-C or Ctrl-Break meanwhile erases the status line,
// and once the program, which takes the event too, has ended, quendrix
// ends with STATUS_CONTROL_C_EXIT.
Ending runProcess(const std::string& path, const std::vector<std::string>& argv,
                  Bytes& out, const Watch& watch, Tail& errTail);

Error changeDirectory(const std::string& path);

// The working directory as an absolute path: PWD when it names the current
// directory itself, otherwise the system's physical path. The error text is
// complete ("stat .: ...", "getwd: ...").
Error workingDirectory(std::string& dir);

// Runs task(context, i) for every i below count, at once on threads of their
// own where the system grants them, and returns when all have run. Index 0,
// and any index that gets no thread, runs on the calling thread.
void parallel(std::size_t count, void (*task)(void* context, std::size_t index), void* context);

// How many processors are online; at least 1.
std::size_t processorCount();

// Whether standard error, or standard output, is a terminal (on Windows, a
// console).
bool stderrIsTerminal();
bool stdoutIsTerminal();

// Whether standard output is a pipe or a socket.
bool stdoutIsPipe();

// Whether the terminal on standard error can redraw a line in place: on
// Linux and macOS any but TERM=dumb; the Windows console always.
bool terminalRedraws();

// The width in columns of the terminal on standard error (80 where it does
// not tell), or 0 when no line is to be drawn there now: while quendrix
// runs in the background of that terminal, where a line drawn would land
// in what the person types, or when a console does not describe itself.
int terminalColumns();

// Puts `text` in place of the line that the terminal's cursor stands on,
// the cursor left at its end: with an empty text, the line is erased.
Error rewriteTerminalLine(const std::string& text);

// The local date and time as "YYYY/MM/DD HH:MM:SS", held in place, so that
// telling of a failure to allocate needs no allocation.
struct Timestamp {
    char text[64];
    std::size_t size;
};
Timestamp localTimestamp();

#ifdef _WIN32
// The words of the command line, as the C run time split them, in WTF-8:
// UTF-8 that keeps an unpaired surrogate too.
std::vector<std::string> utf8Words(int argc, wchar_t** argv);
#endif

}  // namespace sys
