// Starting a program on Windows and taking in what it writes: its command
// line, a batch file through cmd.exe, the process with exactly its three
// handles, the readers of its outputs, and the wait for its end.
#include "win32.h"

#include <cstring>
#include <malloc.h>

namespace {

using namespace win32;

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

}  // namespace

namespace win32 {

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

DWORD WINAPI readOutput(void* context) {
    OutputReader& reader = *static_cast<OutputReader*>(context);
    reader.err = collectOutput(reader.pipe, reader.out);
    return 0;
}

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

}  // namespace win32

namespace sys {

using namespace win32;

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

}  // namespace sys
