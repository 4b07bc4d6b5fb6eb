// What the POSIX files share among themselves, and nothing of it is seen
// beyond them: the error wording, the child's pipes and start, the taking in
// of a pipe, a program's end, and the step with a status line.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <csignal>
#include <poll.h>
#include <sys/types.h>

#include "system.h"

namespace posix {

// The system's wording of an error code, in lower case.
std::string reason(int code);

// Marks `fd` close-on-exec; 0, or the error code of the failure.
int setCloseOnExec(int fd);

// Takes descriptors 0, 1 and 2 where quendrix was started without them, and
// marks every descriptor it inherited close-on-exec.
Error reserveStandardDescriptors();
Error closeInheritedOnExec();

// Closes descriptors that quendrix is done with; -1 is passed over.
void closeAll(std::initializer_list<int> fds);

// A pipe with both ends close-on-exec.
Error makePipe(int fds[2]);

// The three descriptors of the child, all ours, all above 2 (see startup).
struct ChildIo {
    int input = -1;
    int outRead = -1, outWrite = -1;
    int errRead = -1, errWrite = -1;
};

Error openChildIo(ChildIo& io);

// Starts the program in a child of its own; see program-posix.cpp.
Error spawn(const std::string& path, const std::vector<std::string>& argv,
            const ChildIo& io, pid_t& pid, bool ownGroup = false, const sigset_t* mask = nullptr);

Error waitFor(pid_t pid, int& status);

// Where standard error is read into. It is made before the program starts,
// off the stack, which may be small (ulimit -s), and with room for the tail
// kept of it, so that reading allocates nothing more but the blocks of
// standard output.
struct Sink {
    static constexpr std::size_t size = 64 * 1024;
    std::vector<char> data;
};

Sink makeSink(sys::Tail& tail, std::size_t tailSize);

// Takes in what one ready pipe holds; see program-posix.cpp.
Error takeIn(pollfd& fd, bool isOutput, int& open, Bytes& out, Sink& sink, sys::Tail& errTail,
             std::size_t tailSize);
void closeStillOpen(const pollfd (&fds)[2]);

// How a program that was waited for ended, from its wait status.
sys::Ending endingOf(int status);
sys::Ending notStarted(const std::string& why);

// Runs a step with a status line; see job-posix.cpp.
sys::Ending runWithStatusLine(const std::string& path, const std::vector<std::string>& argv,
                              Bytes& out, const sys::Watch& watch, sys::Tail& errTail);

}  // namespace posix
