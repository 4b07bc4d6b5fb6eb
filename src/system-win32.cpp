// The primitives of system.h for this process on Windows, with the
// wide-character Win32 API: the conversions between WTF-8 and UTF-16, the
// error wording, writing, the environment, files and the working directory,
// the echo's threads, the console's questions and the local time. Starting
// programs is in program-win32.cpp, the step with a status line in
// job-win32.cpp, the handles that programs inherit in descriptors-win32.cpp.
#include "win32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <malloc.h>

namespace {

// UTF-16 code units of a surrogate pair.
bool isHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

void appendUtf8(std::string& text, std::uint32_t point) {
    if (point < 0x80) {
        text += static_cast<char>(point);
        return;
    }
    const int trailing = point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
    static constexpr unsigned char lead[4] = {0, 0xC0, 0xE0, 0xF0};
    text += static_cast<char>(lead[trailing] | (point >> (6 * trailing)));
    for (int i = trailing - 1; i >= 0; --i) text += static_cast<char>(0x80 | ((point >> (6 * i)) & 0x3F));
}

// The code point of the UTF-8 sequence at `text[at]`, stepping `at` past it.
// A byte that begins no whole sequence is U+FFFD and is stepped over alone;
// the three bytes of a surrogate's number give that surrogate back.
std::uint32_t nextPoint(const std::string& text, std::size_t& at) {
    const unsigned char first = static_cast<unsigned char>(text[at++]);
    if (first < 0x80) return first;
    std::size_t trailing = 0;
    std::uint32_t point = 0, smallest = 0;
    if (first >= 0xC0 && first < 0xE0) trailing = 1, point = first & 0x1F, smallest = 0x80;
    else if (first >= 0xE0 && first < 0xF0) trailing = 2, point = first & 0x0F, smallest = 0x800;
    else if (first >= 0xF0 && first < 0xF8) trailing = 3, point = first & 0x07, smallest = 0x10000;
    else return 0xFFFD;
    if (text.size() - at < trailing) return 0xFFFD;
    for (std::size_t i = 0; i < trailing; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0xFFFD;
        point = point << 6 | (next & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF) return 0xFFFD;
    at += trailing;
    return point;
}

}  // namespace

namespace win32 {

// Strings are WTF-8 inside quendrix: UTF-8, with each unpaired surrogate,
// which names in NTFS and values in the environment may hold, written as the
// three bytes that UTF-8 would give its number. Every UTF-16 text then comes
// back from the round trip exactly as it was.
std::wstring widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::uint32_t point = nextPoint(text, at);
        if (point < 0x10000) {
            wide += static_cast<wchar_t>(point);
            continue;
        }
        wide += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
        wide += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    }
    return wide;
}

std::string narrow(const wchar_t* text, std::size_t length) {
    std::string utf8;
    utf8.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
        const std::uint32_t next = i + 1 < length ? static_cast<std::uint16_t>(text[i + 1]) : 0;
        if (isHighSurrogate(unit) && isLowSurrogate(next)) {
            appendUtf8(utf8, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++i;
            continue;
        }
        appendUtf8(utf8, unit);
    }
    return utf8;
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

namespace {

// The inserts of a system message ("%1 is not a valid Win32 application.",
// "Bad EXE format for %1."), which FormatMessage leaves as they are when it
// is given no arguments: "%1" becomes `subject`, and the others, or "%1"
// with no subject, go with the blank before them.
std::string fillInserts(const std::string& message, const std::string& subject) {
    std::string text;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '%' || i + 1 == message.size() || message[i + 1] < '1' || message[i + 1] > '9') {
            text += message[i];
            continue;
        }
        std::size_t end = i + 2;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
        if (end < message.size() && message[end] == '!') {  // a printf format: %1!s!
            const std::size_t close = message.find('!', end + 1);
            if (close != std::string::npos) end = close + 1;
        }
        if (message.compare(i, end - i, "%1") == 0 && !subject.empty()) {
            text += subject;
        } else if (!text.empty() && text.back() == ' ') {
            text.pop_back();
        } else {
            while (end < message.size() && message[end] == ' ') ++end;
        }
        i = end - 1;
    }
    return text;
}

}  // namespace

// The system's wording of an error code, without the line break it ends in.
std::string reason(DWORD code, const std::string& subject) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "Windows error " + std::to_string(code);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
        --length;
    std::string message = narrow(text, length);
    LocalFree(text);
    return fillInserts(message, subject);
}

std::string lastReason() { return reason(GetLastError()); }

namespace {

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// A path of MAX_PATH characters or more, made absolute, fails in most calls
// unless Windows lets long paths through (LongPathsEnabled, and the
// manifest's longPathAware): in its \\?\ form, which the system takes as it
// is, without the limit, it holds everywhere. Its elements are then taken
// literally, so it is made from the system's own full path, with ".." and
// "/" resolved. A shorter path, and one already in a form of the system's
// own namespaces (\\?\, \\.\), is passed as it is.
std::wstring systemPath(const std::string& path) {
    std::wstring wide = widen(path);
    if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\\\.\\")) return wide;
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0 || size <= MAX_PATH) return wide;  // the full path and its end fit
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return wide;  // the call's own failure is told by the next
    full.resize(length);
    if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return full;
    if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    return L"\\\\?\\" + full;
}

// The path of the current directory as a person writes it: a \\?\ form,
// from a long path or the command line, without its prefix.
std::string plainPath(const std::wstring& path) {
    if (startsWith(path, L"\\\\?\\UNC\\")) return narrow(L"\\\\" + path.substr(8));
    if (startsWith(path, L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return narrow(path.substr(4));
    return narrow(path);
}

}  // namespace win32

using namespace win32;

void Bytes::Release::operator()(unsigned char* data) const { _aligned_free(data); }

namespace sys {

Error startup() { return takeConsoleInterrupts(); }

Error writeAll(int fd, const char* data, std::size_t size) {
    HANDLE handle = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    // Started with STARTF_USESTDHANDLES and a null or an invalid handle in
    // the place of this one, quendrix has none to write to: that is a failed
    // write, as one to a closed descriptor is on POSIX. (GetStdHandle itself
    // fails only by giving INVALID_HANDLE_VALUE.)
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return reason(ERROR_INVALID_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // A console shows UTF-16 text as it is, whatever its code page.
        std::wstring text = widen(std::string(data, size));
        for (std::size_t done = 0; done < text.size();) {
            DWORD wrote = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 16384));
            if (!WriteConsoleW(handle, text.data() + done, chunk, &wrote, nullptr)) return lastReason();
            done += wrote;
        }
        return {};
    }
    while (size > 0) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
        if (!WriteFile(handle, data, chunk, &wrote, nullptr)) return lastReason();
        data += wrote;
        size -= wrote;
    }
    return {};
}

void exitNow(int status) { ExitProcess(static_cast<UINT>(status)); }

std::optional<std::string> getEnv(const char* name) {
    std::wstring wide = widen(name);
    SetLastError(ERROR_SUCCESS);  // an empty value also gives 0, and leaves the code alone
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
        return std::string();
    }
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    value.resize(length);
    return narrow(value);
}

Error setEnv(const char* name, const std::string& value) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()))
        return "setenv " + std::string(name) + ": " + lastReason();
    return {};
}

Error unsetEnv(const char* name) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        return "unsetenv " + std::string(name) + ": " + lastReason();
    return {};
}

Error inspect(const std::string& path, FileInfo& info) {
    info = FileInfo{};
    DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastReason();
    info.exists = true;
    info.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.isRegular = !info.isDirectory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.anyExecuteBit = true;  // Windows has no such bits: the extension decides
    return {};
}

Error changeDirectory(const std::string& path) {
    if (!SetCurrentDirectoryW(widen(path).c_str())) return "chdir " + path + ": " + lastReason();
    return {};
}

Error workingDirectory(std::string& dir) {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    for (;;) {
        if (size == 0) return lastReason();
        std::wstring wide(size, L'\0');
        DWORD length = GetCurrentDirectoryW(size, wide.data());
        if (length == 0) return lastReason();
        if (length < size) {
            wide.resize(length);
            dir = plainPath(wide);
            return {};
        }
        size = length;  // it grew meanwhile
    }
}

namespace {

struct ThreadTask {
    void (*task)(void*, std::size_t);
    void* context;
    std::size_t index;
};

DWORD WINAPI runThreadTask(void* arg) {
    ThreadTask* t = static_cast<ThreadTask*>(arg);
    t->task(t->context, t->index);
    return 0;
}

}  // namespace

void parallel(std::size_t count, void (*task)(void*, std::size_t), void* context) {
    std::vector<ThreadTask> tasks(count);
    std::vector<HANDLE> threads(count, nullptr);
    for (std::size_t i = 1; i < count; ++i) {
        tasks[i] = {task, context, i};
        threads[i] = CreateThread(nullptr, 0, runThreadTask, &tasks[i], 0, nullptr);
    }
    task(context, 0);
    for (std::size_t i = 1; i < count; ++i) {
        if (threads[i] == nullptr) task(context, i);  // no thread to be had: the work is done here
    }
    for (std::size_t i = 1; i < count; ++i) {
        if (threads[i] == nullptr) continue;
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
}

std::size_t processorCount() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

namespace {
bool isConsole(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}
}  // namespace

bool stderrIsTerminal() { return isConsole(STD_ERROR_HANDLE); }
bool stdoutIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }

// Sockets are pipes too, to GetFileType.
bool stdoutIsPipe() { return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE; }

// Drawn through the console's own calls, whatever TERM says.
bool terminalRedraws() { return true; }

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// Blanks the cursor's row of the screen buffer, puts the cursor at its start
// and writes the text from there.
Error rewriteTerminalLine(const std::string& text) {
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) return lastReason();
    const COORD start{0, info.dwCursorPosition.Y};
    DWORD blanked = 0;
    if (!FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(info.dwSize.X), start, &blanked) ||
        !SetConsoleCursorPosition(console, start))
        return lastReason();
    return writeAll(2, text.data(), text.size());
}

Timestamp localTimestamp() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    Timestamp stamp;
    const int n = std::snprintf(stamp.text, sizeof stamp.text, "%04u/%02u/%02u %02u:%02u:%02u",
                                local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                                local.wSecond);
    stamp.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp.text - 1) : 0;
    return stamp;
}

std::vector<std::string> utf8Words(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.push_back(narrow(argv[i], std::wcslen(argv[i])));
    return words;
}

}  // namespace sys
