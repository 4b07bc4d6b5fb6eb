// Descriptor hygiene on Linux and macOS: the standard three held open, and
// every descriptor that quendrix inherited kept from the programs it starts.
#include "posix.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

namespace posix {

int setCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return errno;
    return 0;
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

namespace {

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

// Marks an inherited descriptor. A number that is not open (or the
// listing's own descriptor, closed since) is passed over.
Error markInherited(int fd) {
    const int code = setCloseOnExec(fd);
    if (code == 0 || code == EBADF) return {};
    return "fcntl " + std::to_string(fd) + ": " + reason(code);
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

}  // namespace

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
            if (Error e = markInherited(fd)) return e;
        }
        return {};
    }
    if (markAllCloseOnExec()) return {};
    for (int fd = 3; fd < descriptorCeiling; ++fd) {
        if (Error e = markInherited(fd)) return e;
    }
    return {};
}

}  // namespace posix
