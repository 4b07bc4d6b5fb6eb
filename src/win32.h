// What the Windows files share among themselves, and nothing of it is seen
// beyond them: the conversions between WTF-8 and UTF-16, the error wording,
// the child's handles, the start of a program, the taking in of its outputs
// and its end, and the step with a status line.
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

// The form of `path` to hand to the system: beyond MAX_PATH, the \\?\ form
// of its full path; see system-win32.cpp.
std::wstring systemPath(const std::string& path);

// The system's wording of an error code, without the line break it ends in,
// with `subject` (a program's path, say) in the place of an insert "%1"
// where it has one; other inserts are dropped.
std::string reason(DWORD code, const std::string& subject = "");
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

// The start-up information's list of the handles that the child inherits,
// and the three it holds.
struct HandleList {
    HANDLE handles[3] = {};
    std::vector<unsigned char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
};
Error inheritOnly(const Handles& h, HandleList& list);
void release(HandleList& list);

// A program that has been started: quendrix's ends of its pipes, its
// process, and the job object that holds it and all it starts; see
// program-win32.cpp.
struct Child {
    HANDLE outRead = nullptr, errRead = nullptr;
    HANDLE process = nullptr;
    HANDLE job = nullptr;
};

// Starts the program at `path` with `argv` as its words; the error is the
// system's reason alone.
Error startChild(const std::string& path, const std::vector<std::string>& argv, Child& child);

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

// How the child came to its end, once both readers have ended; closes what
// `child` holds, the job last, which ends whatever the program left running.
sys::Ending finish(Child& child, const OutputReader& output);

// Gives up on a child whose outputs cannot be read: closes what it holds.
sys::Ending abandon(Child& child, const std::string& why);

sys::Ending notStarted(const std::string& why);

// The console's Ctrl-C and Ctrl-Break, taken in startup; see job-win32.cpp.
// A step's program runs between enterStep and leaveStep, which ends
// quendrix after the program when an interrupt came meanwhile.
Error takeConsoleInterrupts();
void enterStep();
void leaveStep(const sys::Watch& watch);

// Runs a step with a status line; see job-win32.cpp.
sys::Ending runWithStatusLine(const std::string& path, const std::vector<std::string>& argv,
                              Bytes& out, const sys::Watch& watch, sys::Tail& errTail);

}  // namespace win32
