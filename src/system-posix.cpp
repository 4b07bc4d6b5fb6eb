// The primitives of system.h for this process on Linux and macOS: its
// start, writing, the environment, files and the working directory, the
// echo's threads, the terminal's questions and the local time. Starting
// programs is in program-posix.cpp, the step with a status line in
// job-posix.cpp, descriptor hygiene in descriptors-posix.cpp.
#include "posix.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <ctime>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace posix {

// The system's wording of an error code, in lower case.
std::string reason(int code) {
    std::string text = std::generic_category().message(code);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace posix

using posix::reason;

namespace {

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
    if (Error e = posix::reserveStandardDescriptors()) return e;
    if (Error e = posix::closeInheritedOnExec()) return e;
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
    if (stat(path.c_str(), &st) == -1) return reason(errno);
    info.exists = true;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    info.anyExecuteBit = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return {};
}

Error changeDirectory(const std::string& path) {
    if (chdir(path.c_str()) == -1) return "chdir " + path + ": " + reason(errno);
    return {};
}

namespace {

// The name in the directory `parent` of the directory `child`, found by its
// device and inode. Each entry is examined by fstatat, not by its d_ino: a
// directory that another file system is mounted on lists the inode below.
Error nameInParent(int parent, const struct stat& child, std::string& name) {
    const int listing = dup(parent);
    if (listing == -1) return "dup: " + reason(errno);
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        const int code = errno;
        close(listing);
        return "fdopendir: " + reason(code);
    }
    Error err = std::string("no entry of its parent names it");
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(entries);
        if (entry == nullptr) {
            if (errno != 0) err = "readdir: " + reason(errno);
            break;
        }
        const std::string candidate = entry->d_name;
        if (candidate == "." || candidate == "..") continue;
        struct stat st;
        if (fstatat(parent, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == child.st_dev && st.st_ino == child.st_ino) {
            name = candidate;
            err.reset();
            break;
        }
    }
    closedir(entries);
    return err;
}

// The working directory's path, found by walking up through ".." to the
// root. Linux's getcwd returns no path longer than a page; glibc's getcwd
// walks up then, musl's gives up with ENAMETOOLONG, so this walks for it.
Error walkUpWorkingDirectory(std::string& dir) {
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here == -1) return reason(errno);
    std::vector<std::string> names;
    Error err;
    for (;;) {
        struct stat child, parentInfo;
        const int parent = openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent == -1) {
            err = reason(errno);
            break;
        }
        if (fstat(here, &child) == -1 || fstat(parent, &parentInfo) == -1) {
            err = reason(errno);
            close(parent);
            break;
        }
        close(here);
        here = parent;
        // The root is its own parent.
        if (parentInfo.st_dev == child.st_dev && parentInfo.st_ino == child.st_ino) break;
        std::string name;
        if ((err = nameInParent(parent, child, name))) break;
        names.push_back(name);
    }
    close(here);
    if (err) return err;
    dir.clear();
    for (auto name = names.rbegin(); name != names.rend(); ++name) dir += "/" + *name;
    if (dir.empty()) dir = "/";
    return {};
}

}  // namespace

Error workingDirectory(std::string& dir) {
    struct stat dot;
    if (stat(".", &dot) == -1) return "stat .: " + reason(errno);

    const char* pwd = std::getenv("PWD");
    struct stat named;
    if (pwd && pwd[0] == '/' && stat(pwd, &named) == 0 && named.st_dev == dot.st_dev &&
        named.st_ino == dot.st_ino) {
        dir = pwd;
        return {};
    }

    std::vector<char> buffer(PATH_MAX);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno == ENAMETOOLONG) {
            if (Error e = walkUpWorkingDirectory(dir)) return "getwd: " + *e;
            return {};
        }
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

// Anything else is no terminal, closed included.
bool stderrIsTerminal() { return isatty(2) == 1; }
bool stdoutIsTerminal() { return isatty(1) == 1; }

bool stdoutIsPipe() {
    struct stat st;
    return fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool terminalRedraws() {
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string(term) != "dumb";
}

int terminalColumns() {
    // A line is drawn only while quendrix leads the foreground of the
    // terminal. Where standard error is a terminal but no controlling one of
    // quendrix's (setsid, or another terminal's device), tcgetpgrp fails:
    // that terminal's foreground is some other session's, a shell's prompt
    // among them, and no line is drawn there at all.
    if (tcgetpgrp(2) != getpgrp()) return 0;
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
