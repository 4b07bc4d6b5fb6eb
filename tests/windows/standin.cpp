// A stand-in program for the Windows tests. It does what the file beside it,
// of its own name with .txt for .exe, says, one command a line:
//   log            append "name|args|cwd|VIRTUAL_ENV|PYTHONHOME|PATH" to %QT_LOG%
//   say TEXT       write TEXT and a line feed to standard output
//   args           write its name and arguments, and a line feed
//   noise N        write N bytes to standard error
//   complain TEXT  write TEXT and a line feed to standard error
//   blurt TEXT     write TEXT to standard error, with \e, \r, \n, \t, \\ and \xHH
//                  for the bytes they name
//   close          close standard output and standard error
//   gate PORT      connect to the test on 127.0.0.1:PORT, and read until it closes
//   connect PORT   connect to the test on 127.0.0.1:PORT, and go on
//   send TEXT      send TEXT on that connection
//   hold           read from that connection until the test closes it
//   note TEXT      append TEXT and a line feed to %QT_LOG%
//   onctrl         take Ctrl-C and Ctrl-Break from now on, noting each (see awaitctrl)
//   interrupt [break]  send Ctrl-C, or Ctrl-Break, to every process of the console
//   awaitctrl      wait until a Ctrl-C or Ctrl-Break has been taken
//   awaitgone TEXT wait until no row of its console's window holds TEXT
//   spawn NAME     start NAME.exe beside itself, with none of its handles, and go on
//   killparent     end the process that started it with TerminateProcess, exit code 9
//   stdin          write how many bytes standard input held
//   outer          write whether the launcher's handle %QT_OUTER% reached it
//   venv DIR SUB   make DIR\SUB\activate and copy %QT_TEMPLATES%\* into DIR\SUB
//                  (DIR is venv and SUB bin when not given)
//   dist           write dist\main.exe
//   exit N         end with exit code N (unsigned, 32 bits)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

// UTF-8, with an unpaired surrogate as the three bytes of its number (WTF-8),
// so that what the log shows is exactly what the program was given.
static std::string narrow(const std::wstring& w) {
    std::string s;
    for (std::size_t i = 0; i < w.size(); ++i) {
        unsigned long c = static_cast<unsigned short>(w[i]);
        unsigned long next = i + 1 < w.size() ? static_cast<unsigned short>(w[i + 1]) : 0;
        if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | c >> 18);
            s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

static std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
    return w;
}

static std::string env(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return "<unset>";
    return narrow(std::wstring(buffer, n));
}

// TEXT with its backslash escapes replaced by the bytes they name.
static std::string unescape(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'e') bytes += '\x1b';
        else if (c == 'r') bytes += '\r';
        else if (c == 'n') bytes += '\n';
        else if (c == 't') bytes += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            bytes += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else bytes += c;
    }
    return bytes;
}

// Set by the console control handler of onctrl.
static HANDLE interrupted;

static BOOL WINAPI takeInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(interrupted);
    return TRUE;
}

static SOCKET connectTo(const std::string& port) {
    // Wine opens a FIFO without waiting for its writer, a socket waits.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET gate = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in test{};
    test.sin_family = AF_INET;
    test.sin_port = htons(static_cast<u_short>(std::atoi(port.c_str())));
    test.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(gate, reinterpret_cast<sockaddr*>(&test), sizeof test) != 0) {
        closesocket(gate);
        return INVALID_SOCKET;
    }
    return gate;
}

static void hold(SOCKET gate) {
    char buffer[256];
    while (gate != INVALID_SOCKET && recv(gate, buffer, sizeof buffer, 0) > 0) {
    }
}

// Whether a row of the console's window holds `text`; false without a
// console to read.
static bool consoleHolds(const std::string& text) {
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    bool holds = false;
    if (console != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(console, &info)) {
        std::wstring row(info.dwSize.X, L' ');
        for (SHORT y = info.srWindow.Top; y <= info.srWindow.Bottom && !holds; ++y) {
            DWORD got = 0;
            if (ReadConsoleOutputCharacterW(console, row.data(), info.dwSize.X, COORD{0, y}, &got))
                holds = narrow(row.substr(0, got)).find(text) != std::string::npos;
        }
    }
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    return holds;
}

static DWORD parentId() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    return parent;
}

static void put(DWORD which, const std::string& text) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(which), text.data(), (DWORD)text.size(), &wrote, nullptr);
}

// Its own path, which may be as long as a path can be.
static wchar_t self[32768];

int wmain(int argc, wchar_t** argv) {
    GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    std::wstring script = self;
    script = script.substr(0, script.size() - 4) + L".txt";
    if (script.size() >= MAX_PATH && script.rfind(L"\\\\?\\", 0) != 0) script = L"\\\\?\\" + script;
    std::ifstream commands(script.c_str());
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + narrow(argv[i]);
    std::string name = narrow(argv[0]);

    SOCKET connection = INVALID_SOCKET;
    for (std::string line; std::getline(commands, line);) {
        std::string command = line.substr(0, line.find(' '));
        std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : "";
        if (command == "log") {
            wchar_t cwd[MAX_PATH];
            DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
            std::ofstream log(widen(env(L"QT_LOG")).c_str(), std::ios::app | std::ios::binary);
            log << narrow(self) << "|" << args << "|" << narrow(std::wstring(cwd, n)) << "|"
                << env(L"VIRTUAL_ENV") << "|" << env(L"PYTHONHOME") << "|" << env(L"PATH") << "\n";
        } else if (command == "say") {
            put(STD_OUTPUT_HANDLE, rest + "\n");
        } else if (command == "args") {
            put(STD_OUTPUT_HANDLE, name + (args.empty() ? "" : " ") + args + "\n");
        } else if (command == "noise") {
            std::string block(65536, 'e');
            for (long left = std::atol(rest.c_str()); left > 0; left -= 65536)
                put(STD_ERROR_HANDLE, block.substr(0, left < 65536 ? left : 65536));
        } else if (command == "complain") {
            put(STD_ERROR_HANDLE, rest + "\n");
        } else if (command == "blurt") {
            put(STD_ERROR_HANDLE, unescape(rest));
        } else if (command == "close") {
            CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
            CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
        } else if (command == "gate") {
            SOCKET gate = connectTo(rest);
            hold(gate);
            if (gate != INVALID_SOCKET) closesocket(gate);
        } else if (command == "connect") {
            connection = connectTo(rest);
        } else if (command == "send") {
            send(connection, rest.data(), static_cast<int>(rest.size()), 0);
        } else if (command == "hold") {
            hold(connection);
        } else if (command == "note") {
            std::ofstream log(widen(env(L"QT_LOG")).c_str(), std::ios::app | std::ios::binary);
            log << rest << "\n";
        } else if (command == "onctrl") {
            interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            SetConsoleCtrlHandler(takeInterrupt, TRUE);
        } else if (command == "interrupt") {
            GenerateConsoleCtrlEvent(rest == "break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT, 0);
        } else if (command == "awaitctrl") {
            WaitForSingleObject(interrupted, INFINITE);
        } else if (command == "awaitgone") {
            // Nothing tells of a change to the screen buffer: look again and again.
            while (consoleHolds(rest)) Sleep(1);
        } else if (command == "spawn") {
            std::wstring dir = self;
            std::wstring program = dir.substr(0, dir.find_last_of(L'\\') + 1) + widen(rest) + L".exe";
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            startup.dwFlags = STARTF_USESTDHANDLES;  // and all three null: none of its pipes
            PROCESS_INFORMATION spawned{};
            std::wstring words = widen(rest);
            if (CreateProcessW(program.c_str(), words.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &spawned)) {
                CloseHandle(spawned.hThread);
                CloseHandle(spawned.hProcess);
            }
        } else if (command == "killparent") {
            HANDLE parent = OpenProcess(PROCESS_TERMINATE, FALSE, parentId());
            if (parent != nullptr) TerminateProcess(parent, 9);
        } else if (command == "stdin") {
            char buffer[4096];
            DWORD got = 0, total = 0;
            while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
                total += got;
            put(STD_OUTPUT_HANDLE, "stdin: " + std::to_string(total) + " bytes\n");
        } else if (command == "outer") {
            HANDLE outer = reinterpret_cast<HANDLE>(std::strtoull(env(L"QT_OUTER").c_str(), nullptr, 10));
            LARGE_INTEGER size{};
            bool open = GetFileSizeEx(outer, &size) &&
                        size.QuadPart == std::strtoll(env(L"QT_OUTER_SIZE").c_str(), nullptr, 10);
            put(STD_OUTPUT_HANDLE, open ? "outer: open\n" : "outer: closed\n");
        } else if (command == "venv") {
            std::istringstream words(rest);
            std::string dirName = "venv", subName = "bin";
            words >> dirName >> subName;
            std::wstring dir = widen(dirName), sub = dir + L"\\" + widen(subName);
            CreateDirectoryW(dir.c_str(), nullptr);
            CreateDirectoryW(sub.c_str(), nullptr);
            std::ofstream((sub + L"\\activate").c_str());
            std::wstring templates = widen(env(L"QT_TEMPLATES"));
            WIN32_FIND_DATAW found;
            HANDLE search = FindFirstFileW((templates + L"\\*").c_str(), &found);
            if (search != INVALID_HANDLE_VALUE) {
                do {
                    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                    CopyFileW((templates + L"\\" + found.cFileName).c_str(),
                              (sub + L"\\" + found.cFileName).c_str(), FALSE);
                } while (FindNextFileW(search, &found));
                FindClose(search);
            }
        } else if (command == "dist") {
            CreateDirectoryW(L"dist", nullptr);
            std::ofstream(L"dist\\main.exe") << "built\n";
        } else if (command == "exit") {
            ExitProcess((UINT)std::strtoul(rest.c_str(), nullptr, 10));
        }
    }
    return 0;
}
