// A stand-in program that reports what it was given: its words, its open
// descriptors, what its standard input holds, and its signal state.
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string report = "argv:";
    for (int i = 0; i < argc; ++i) report += std::string(" ") + argv[i];

    report += "\nfds:";
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) report += " " + std::to_string(fd);

    std::size_t input = 0;
    char buffer[4096];
    for (ssize_t n; (n = read(0, buffer, sizeof buffer)) > 0;) input += static_cast<std::size_t>(n);
    report += "\nstdin: " + std::to_string(input) + " bytes";

    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::string masked, ignored;
    for (int sig = 1; sig < 32; ++sig) {
        struct sigaction action;
        if (sigismember(&blocked, sig)) masked += " " + std::to_string(sig);
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ignored += " " + std::to_string(sig);
    }
    report += "\nblocked:" + (masked.empty() ? std::string(" none") : masked);
    report += "\nignored:" + (ignored.empty() ? std::string(" none") : ignored) + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}
