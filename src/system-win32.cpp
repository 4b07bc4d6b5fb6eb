// The primitives of system.h for Windows, with the wide-character Win32 API.
// Strings are WTF-8 inside quendrix (see widen) and UTF-16 at the system's
// door.
#include "system.h"
#include "ticks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <malloc.h>

#include <windows.h>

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

// The system's wording of an error code, without the line break it ends in.
std::string reason(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "Windows error " + std::to_string(code);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
        --length;
    std::string message = narrow(text, length);
    LocalFree(text);
    return message;
}

std::string lastReason() { return reason(GetLastError()); }

// One word of a command line, quoted so that the C run time's splitting
// gives it back unchanged: backslashes count only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(2 * backslashes + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

bool endsWithNoCase(const std::string& text, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char a = text[text.size() - n + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != suffix[i]) return false;
    }
    return true;
}

// A batch file runs in cmd.exe, which reads its command line by rules of
// its own: "&", "|", "%" and the like would start other commands. The path,
// and every word with such a character, is quoted; a word with a character
// that no quoting protects from cmd ("%", a quote, a line break) is refused
// rather than passed on.
Error batchCommandLine(const std::string& path, const std::vector<std::string>& argv,
                       std::wstring& application, std::wstring& line) {
    wchar_t system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return lastReason();
    application = std::wstring(system, length) + L"\\cmd.exe";

    line = L"cmd.exe /d /e:ON /v:OFF /s /c \"";
    std::vector<std::string> words{path};
    words.insert(words.end(), argv.begin() + 1, argv.end());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].find_first_of("%\"\r\n") != std::string::npos)
            return "batch file argument cannot be passed to cmd.exe safely: " + words[i];
        const bool plain = !words[i].empty() && i > 0 &&
                           words[i].find_first_of(" \t&|<>^()@,;=!") == std::string::npos;
        line += (i ? L" " : L"") + (plain ? widen(words[i]) : L"\"" + widen(words[i]) + L"\"");
    }
    line += L"\"";
    return {};
}

struct Handles {
    HANDLE input = nullptr;
    HANDLE outRead = nullptr, outWrite = nullptr;
    HANDLE errRead = nullptr, errWrite = nullptr;
};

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

Error start(const std::wstring& application, std::wstring& line, const Handles& h,
            PROCESS_INFORMATION& process) {
    HANDLE inherited[3] = {h.input, h.outWrite, h.errWrite};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return lastReason();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        Error e = lastReason();
        DeleteProcThreadAttributeList(attributes);
        return e;
    }
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = h.input;
    info.StartupInfo.hStdOutput = h.outWrite;
    info.StartupInfo.hStdError = h.errWrite;
    info.lpAttributeList = attributes;
    BOOL ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &info.StartupInfo,
                             &process);
    Error e = ok ? Error{} : Error{lastReason()};
    DeleteProcThreadAttributeList(attributes);
    return e;
}

Error newBlock(Bytes::Block& block) {
    void* data = _aligned_malloc(Bytes::blockSize, 64);
    if (data == nullptr) return "read: " + reason(ERROR_NOT_ENOUGH_MEMORY);
    block.data.reset(static_cast<unsigned char*>(data));
    block.size = 0;
    return {};
}

// Reads standard output into `out` until the child's end of it is closed.
Error collectOutput(HANDLE pipe, Bytes& out) {
    for (;;) {
        if (out.blocks.empty() || out.blocks.back().size == Bytes::blockSize) {
            Bytes::Block block;
            if (Error e = newBlock(block)) return e;
            out.blocks.push_back(std::move(block));
        }
        Bytes::Block& last = out.blocks.back();
        DWORD got = 0;
        DWORD room = static_cast<DWORD>(Bytes::blockSize - last.size);
        if (!ReadFile(pipe, last.data.get() + last.size, room, &got, nullptr)) {
            DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) return {};
            return "read: " + reason(code);
        }
        last.size += got;
    }
}

struct OutputReader {
    HANDLE pipe;
    Bytes& out;
    Error err;
};

DWORD WINAPI readOutput(void* context) {
    OutputReader& reader = *static_cast<OutputReader*>(context);
    reader.err = collectOutput(reader.pipe, reader.out);
    return 0;
}

struct ErrorReader {
    HANDLE pipe;
    std::size_t tailSize;
    sys::Tail& tail;
};

// Reads standard error until its end, keeping the end that is asked for.
// A failed read is its end: what comes of the program is told by its exit.
DWORD WINAPI readErrors(void* context) {
    ErrorReader& reader = *static_cast<ErrorReader*>(context);
    char sink[64 * 1024];
    DWORD got = 0;
    while (ReadFile(reader.pipe, sink, sizeof sink, &got, nullptr))
        if (reader.tailSize > 0) sys::keepTail(reader.tail, sink, got, reader.tailSize);
    sys::trimTail(reader.tail, reader.tailSize);
    return 0;
}

// Waits until the readers and the program have all ended, ticking about
// once a second meanwhile. A wait that fails ends the ticks alone: the
// waits without a timeout that follow still see every end.
void waitTicking(const HANDLE (&ends)[3], const sys::Watch& watch) {
    TickSchedule ticks;
    for (;;) {
        const DWORD timeout = static_cast<DWORD>(millisecondsToTick(ticks));
        if (WaitForMultipleObjects(3, ends, TRUE, timeout) != WAIT_TIMEOUT) return;
        tickWhenDue(watch, ticks);
    }
}

}  // namespace

void Bytes::Release::operator()(unsigned char* data) const { _aligned_free(data); }

namespace sys {

Error startup() { return {}; }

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
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastReason();
    info.exists = true;
    info.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.isRegular = !info.isDirectory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.anyExecuteBit = true;  // Windows has no such bits: the extension decides
    return {};
}

Ending runProcess(const std::string& path, const std::vector<std::string>& argv, Bytes& out,
                  const Watch& watch, Tail& errTail) {
    Ending end;
    end.kind = Ending::NotStarted;

    std::wstring application, line;
    if (endsWithNoCase(path, ".bat") || endsWithNoCase(path, ".cmd")) {
        if (Error e = batchCommandLine(path, argv, application, line)) {
            end.reason = *e;
            return end;
        }
    } else {
        application = widen(path);
        for (std::size_t i = 0; i < argv.size(); ++i) {
            if (i) line += L' ';
            appendQuoted(line, widen(argv[i]));
        }
    }

    Handles h;
    if (Error e = openChildHandles(h)) {
        end.reason = *e;
        return end;
    }
    PROCESS_INFORMATION process{};
    Error started = start(application, line, h, process);
    closeAll({h.input, h.outWrite, h.errWrite});
    if (started) {
        closeAll({h.outRead, h.errRead});
        end.reason = *started;
        return end;
    }
    CloseHandle(process.hThread);

    ErrorReader errorReader{h.errRead, watch.tailSize, errTail};
    HANDLE errors = CreateThread(nullptr, 0, readErrors, &errorReader, 0, nullptr);
    if (errors == nullptr) {
        end.kind = Ending::ReadFailed;
        end.reason = "read: " + lastReason();
        return end;
    }
    // With ticks to give, standard output is read on a thread of its own too,
    // and this thread waits with a timeout.
    OutputReader outputReader{h.outRead, out, {}};
    HANDLE output = watch.tick ? CreateThread(nullptr, 0, readOutput, &outputReader, 0, nullptr) : nullptr;
    if (output != nullptr) {
        const HANDLE ends[3] = {output, errors, process.hProcess};
        waitTicking(ends, watch);
        WaitForSingleObject(output, INFINITE);
        CloseHandle(output);
    } else {
        readOutput(&outputReader);  // no ticks asked for, or no thread to be had
    }
    WaitForSingleObject(errors, INFINITE);
    closeAll({errors, h.outRead, h.errRead});
    if (outputReader.err) {
        end.kind = Ending::ReadFailed;
        end.reason = *outputReader.err;
        CloseHandle(process.hProcess);
        return end;
    }

    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED ||
        !GetExitCodeProcess(process.hProcess, &code)) {
        end.kind = Ending::WaitFailed;
        end.reason = lastReason();
        CloseHandle(process.hProcess);
        return end;
    }
    CloseHandle(process.hProcess);
    end.kind = Ending::Exited;
    end.code = code;
    return end;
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
            dir = narrow(wide);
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
