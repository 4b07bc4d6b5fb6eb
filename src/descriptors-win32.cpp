// The handles that a program on Windows inherits: NUL as its standard input
// and pipes as its standard output and error, and no other handle of
// quendrix's, even one that quendrix itself inherited.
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

// Handles that quendrix inherited may be inheritable in it too; the handle
// list lets the child's three through and nothing else.
Error inheritOnly(const Handles& h, HandleList& list) {
    list.handles[0] = h.input;
    list.handles[1] = h.outWrite;
    list.handles[2] = h.errWrite;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list.storage.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return lastReason();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.handles,
                                   sizeof list.handles, nullptr, nullptr)) {
        Error e = lastReason();
        DeleteProcThreadAttributeList(attributes);
        return e;
    }
    list.attributes = attributes;
    return {};
}

void release(HandleList& list) {
    if (list.attributes != nullptr) DeleteProcThreadAttributeList(list.attributes);
    list.attributes = nullptr;
}

}  // namespace win32
