// Starting a program on Windows and taking in what it writes: its command
// line, a batch file through cmd.exe, the process with exactly its three
// handles in a job object of its own, the readers of its outputs, and the
// wait for its end.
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

// The application that CreateProcessW starts and the command line it gets.
Error commandLine(const std::string& path, const std::vector<std::string>& argv,
                  std::wstring& application, std::wstring& line) {
    if (endsWithNoCase(path, ".bat") || endsWithNoCase(path, ".cmd"))
        return batchCommandLine(path, argv, application, line);
    application = systemPath(path);
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += L' ';
        appendQuoted(line, widen(argv[i]));
    }
    return {};
}

// The process, suspended, with the three handles of `h` as its standard
// handles and no others.
Error createProcess(const std::string& path, const std::wstring& application, std::wstring& line,
                    const Handles& h, PROCESS_INFORMATION& process) {
    HandleList inherited;
    if (Error e = inheritOnly(h, inherited)) return e;
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = h.input;
    info.StartupInfo.hStdOutput = h.outWrite;
    info.StartupInfo.hStdError = h.errWrite;
    info.lpAttributeList = inherited.attributes;
    BOOL ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                             &info.StartupInfo, &process);
    Error e = ok ? Error{} : Error{reason(GetLastError(), path)};
    release(inherited);
    return e;
}

// A job object that ends every process in it when its last handle closes:
// quendrix holds the only one, so that neither the end of the step nor the
// end of quendrix, however it comes (TerminateProcess, a cancelled CI job,
// Task Manager's End task), leaves anything of the program running. The
// program's own children are born into the job and cannot leave it, since
// it allows no breakaway.
Error makeJob(HANDLE& job) {
    job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return "job object: " + lastReason();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        Error e = "job object: " + lastReason();
        CloseHandle(job);
        job = nullptr;
        return e;
    }
    return {};
}

// The program joins the job before its first instruction runs, so that
// nothing it starts can be born outside it. One that cannot join is ended
// unrun.
Error joinAndRun(HANDLE job, const PROCESS_INFORMATION& process) {
    Error e;
    if (!AssignProcessToJobObject(job, process.hProcess)) e = "job object: " + lastReason();
    else if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) e = lastReason();
    if (e) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    return e;
}

}  // namespace

namespace win32 {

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

Error startChild(const std::string& path, const std::vector<std::string>& argv, Child& child) {
    std::wstring application, line;
    if (Error e = commandLine(path, argv, application, line)) return e;
    HANDLE job = nullptr;
    if (Error e = makeJob(job)) return e;
    Handles h;
    if (Error e = openChildHandles(h)) {
        CloseHandle(job);
        return e;
    }
    PROCESS_INFORMATION process{};
    Error started = createProcess(path, application, line, h, process);
    closeAll({h.input, h.outWrite, h.errWrite});
    if (!started) {
        started = joinAndRun(job, process);
        closeAll({process.hThread});
        if (started) closeAll({process.hProcess});
    }
    if (started) {
        closeAll({h.outRead, h.errRead, job});
        return started;
    }
    child.outRead = h.outRead;
    child.errRead = h.errRead;
    child.process = process.hProcess;
    child.job = job;
    return {};
}

sys::Ending finish(Child& child, const OutputReader& output) {
    sys::Ending end;
    closeAll({child.outRead, child.errRead});
    if (output.err) {
        end.kind = sys::Ending::ReadFailed;
        end.reason = *output.err;
        closeAll({child.process, child.job});
        return end;
    }
    DWORD code = 0;
    if (WaitForSingleObject(child.process, INFINITE) == WAIT_FAILED ||
        !GetExitCodeProcess(child.process, &code)) {
        end.kind = sys::Ending::WaitFailed;
        end.reason = lastReason();
        closeAll({child.process, child.job});
        return end;
    }
    closeAll({child.process, child.job});
    end.kind = sys::Ending::Exited;
    end.code = code;
    return end;
}

sys::Ending abandon(Child& child, const std::string& why) {
    closeAll({child.outRead, child.errRead, child.process, child.job});
    sys::Ending end;
    end.kind = sys::Ending::ReadFailed;
    end.reason = why;
    return end;
}

sys::Ending notStarted(const std::string& why) {
    sys::Ending end;
    end.kind = sys::Ending::NotStarted;
    end.reason = why;
    return end;
}

namespace {

// A step without a status line: standard output is read on this thread,
// standard error on one of its own.
sys::Ending runPlain(const std::string& path, const std::vector<std::string>& argv, Bytes& out,
                     const sys::Watch& watch, sys::Tail& errTail) {
    Child child;
    if (Error e = startChild(path, argv, child)) return notStarted(*e);
    ErrorReader errorReader{child.errRead, watch.tailSize, errTail};
    HANDLE errors = CreateThread(nullptr, 0, readErrors, &errorReader, 0, nullptr);
    if (errors == nullptr) return abandon(child, "read: " + lastReason());
    OutputReader outputReader{child.outRead, out, {}};
    readOutput(&outputReader);
    WaitForSingleObject(errors, INFINITE);
    CloseHandle(errors);
    return finish(child, outputReader);
}

}  // namespace

}  // namespace win32

namespace sys {

using namespace win32;

Ending runProcess(const std::string& path, const std::vector<std::string>& argv, Bytes& out,
                  const Watch& watch, Tail& errTail) {
    if (watch.tick) return runWithStatusLine(path, argv, out, watch, errTail);
    enterStep();
    const Ending end = runPlain(path, argv, out, watch, errTail);
    leaveStep(watch);
    return end;
}

}  // namespace sys
