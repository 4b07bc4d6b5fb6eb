// Starts a Windows program the way the Windows tests need: with variables
// set or removed in its environment, in a given directory, with the three
// standard handles of this launcher or, for /stdout= and /stderr=, one of
// them null or invalid, and records its whole 32-bit exit code, which
// Wine's own exit status would cut to 8 bits. It outlasts a Ctrl-C or
// Ctrl-Break at the console, to record how the program took it.
//
// usage: launch STATUS-FILE DIRECTORY [NAME=VALUE | -NAME | /STREAM=HANDLE]... -- PROGRAM [ARG]...
//   STREAM is stdout or stderr, HANDLE null or invalid: the program is then
//   started with STARTF_USESTDHANDLES, that handle NULL or
//   INVALID_HANDLE_VALUE and the other two the launcher's own.
//   /console=new starts the program in a console of its own, with that
//   console's handles as its standard ones, so that a Ctrl-C sent there
//   reaches nothing beyond it.
//   In a VALUE and an ARG, {U+XXXX} stands for the UTF-16 code unit of that
//   hexadecimal number, so that a test can pass an unpaired surrogate, which
//   no Unix command line carries.
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>

static std::wstring codeUnits(const std::wstring& word) {
    std::wstring text;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word.compare(i, 3, L"{U+") == 0 && i + 7 < word.size() && word[i + 7] == L'}') {
            text += static_cast<wchar_t>(std::wcstoul(word.substr(i + 3, 4).c_str(), nullptr, 16));
            i += 7;
            continue;
        }
        text += word[i];
    }
    return text;
}

static void appendQuoted(std::wstring& line, const std::wstring& word) {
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
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// A Ctrl-C or Ctrl-Break at the console reaches the launcher too, which
// waits on for the program's end. A handler, unlike the flag that
// SetConsoleCtrlHandler(NULL, TRUE) sets, is not inherited: the program
// takes the events as it would at any console.
static BOOL WINAPI outlastInterrupts(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

static int fail(const char* what) {
    std::fprintf(stderr, "launch: %s failed: %lu\n", what, GetLastError());
    return 125;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) return 125;
    SetConsoleCtrlHandler(outlastInterrupts, TRUE);
    const wchar_t* status = argv[1];
    const wchar_t* directory = argv[2];
    // The handles that /stdout= and /stderr= ask for, by their number in
    // STARTUPINFO's order (input, output, error); empty for the launcher's own.
    std::wstring asked[3];
    bool ownHandles = false;
    DWORD creation = 0;
    int i = 3;
    for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
        std::wstring setting = argv[i];
        if (setting == L"/console=new") {
            creation = CREATE_NEW_CONSOLE;
            continue;
        }
        if (setting[0] == L'/') {
            const std::wstring stream = setting.substr(0, 8), how = setting.substr(8);
            const int k = stream == L"/stdout=" ? 1 : stream == L"/stderr=" ? 2 : 0;
            if (k == 0 || (how != L"null" && how != L"invalid")) return 125;
            asked[k] = how;
            ownHandles = true;
            continue;
        }
        if (setting[0] == L'-') {
            SetEnvironmentVariableW(setting.substr(1).c_str(), nullptr);
            continue;
        }
        std::size_t equals = setting.find(L'=');
        if (!SetEnvironmentVariableW(setting.substr(0, equals).c_str(),
                                     codeUnits(setting.substr(equals + 1)).c_str()))
            return fail("SetEnvironmentVariableW");
    }
    // An inheritable handle that the program inherits at the same value, on a
    // file of a size that tells it apart: a program that it starts in turn
    // must not get it too.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outer = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size{};
    if (outer == INVALID_HANDLE_VALUE || !GetFileSizeEx(outer, &size)) return fail("CreateFileW");
    SetEnvironmentVariableW(L"QT_OUTER", std::to_wstring(reinterpret_cast<std::uintptr_t>(outer)).c_str());
    SetEnvironmentVariableW(L"QT_OUTER_SIZE", std::to_wstring(size.QuadPart).c_str());
    if (++i >= argc) return 125;
    std::wstring program = argv[i];
    std::wstring line;
    for (; i < argc; ++i) {
        if (!line.empty()) line += L' ';
        appendQuoted(line, codeUnits(argv[i]));
    }

    STARTUPINFOW info{};
    info.cb = sizeof info;
    if (ownHandles) {
        // The launcher's own handles, as inheritable copies, where none is asked for.
        HANDLE standard[3] = {};
        const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (int k = 0; k < 3; ++k) {
            if (asked[k] == L"null") continue;
            if (asked[k] == L"invalid") {
                standard[k] = INVALID_HANDLE_VALUE;
                continue;
            }
            if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(which[k]), GetCurrentProcess(), &standard[k],
                                 0, TRUE, DUPLICATE_SAME_ACCESS))
                return fail("DuplicateHandle");
        }
        info.dwFlags = STARTF_USESTDHANDLES;
        info.hStdInput = standard[0];
        info.hStdOutput = standard[1];
        info.hStdError = standard[2];
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, creation, nullptr, directory,
                        &info, &process))
        return fail("CreateProcessW");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code)) return fail("GetExitCodeProcess");

    HANDLE file = CreateFileW(status, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
    std::string text = std::to_string(code);
    DWORD wrote = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    CloseHandle(file);
    return 0;
}
