// The handles that a program on Windows inherits: NUL as its standard input
// and pipes as its standard output and error, and no other handle of
// quendrix's.
#include "win32.h"

namespace win32 {

void closeAll(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles)
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// The child's ends are inheritable, quendrix's are not; the handle list of
// the start-up information then lets exactly the three through.
Error openChildHandles(Handles& h) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    h.input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    if (h.input == INVALID_HANDLE_VALUE) {
        h.input = nullptr;
        return "open NUL: " + lastReason();
    }
    if (!CreatePipe(&h.outRead, &h.outWrite, &inherit, 1 << 20) ||
        !CreatePipe(&h.errRead, &h.errWrite, &inherit, 1 << 20)) {
        Error e = "pipe: " + lastReason();
        closeAll({h.input, h.outRead, h.outWrite});
        return e;
    }
    if (!SetHandleInformation(h.outRead, HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(h.errRead, HANDLE_FLAG_INHERIT, 0)) {
        Error e = "pipe: " + lastReason();
        closeAll({h.input, h.outRead, h.outWrite, h.errRead, h.errWrite});
        return e;
    }
    return {};
}

}  // namespace win32
