// A program that calls pipe2, which Linux has and macOS does not. Built
// against macOS's libSystem it must not link: that is what keeps such calls
// out of the macOS executable unless they sit behind their #ifdef.
extern "C" int pipe2(int fds[2], int flags);

int main() {
    int fds[2];
    return pipe2(fds, 0);
}
