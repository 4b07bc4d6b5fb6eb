// What the Windows files share among themselves, and nothing of it is seen
// beyond them: the conversions between WTF-8 and UTF-16, the error wording,
// the child's handles, the start of a program, the taking in of its outputs,
// and the wait that ticks.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <windows.h>

#include "system.h"

namespace win32 {

// Strings are WTF-8 inside quendrix and UTF-16 at the system's door; see
// system-win32.cpp.
std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t length);
std::string narrow(const std::wstring& text);

// The system's wording of an error code, without the line break it ends in.
std::string reason(DWORD code);
std::string lastReason();

// The three handles of the child, and quendrix's ends of its pipes; see
// descriptors-win32.cpp.
struct Handles {
    HANDLE input = nullptr;
    HANDLE outRead = nullptr, outWrite = nullptr;
    HANDLE errRead = nullptr, errWrite = nullptr;
};

void closeAll(std::initializer_list<HANDLE> handles);
Error openChildHandles(Handles& h);

// Starting a program and taking in what it writes; see program-win32.cpp.
Error start(const std::wstring& application, std::wstring& line, const Handles& h,
            PROCESS_INFORMATION& process);

struct OutputReader {
    HANDLE pipe;
    Bytes& out;
    Error err;
};
DWORD WINAPI readOutput(void* context);

struct ErrorReader {
    HANDLE pipe;
    std::size_t tailSize;
    sys::Tail& tail;
};
DWORD WINAPI readErrors(void* context);

// The wait of a step with a status line; see job-win32.cpp.
void waitTicking(const HANDLE (&ends)[3], const sys::Watch& watch);

}  // namespace win32
