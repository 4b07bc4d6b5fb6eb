// quendrix: builds the velmora project, a Python application, into one
// self-contained executable. In the project directory it installs
// virtualenv, creates and activates the virtual environment venv, installs
// the requirements and PyInstaller into it, and runs its pyinstaller on
// velmora/main.py. Each program's standard output is echoed as the decimal
// values of its bytes; the first failure ends the run with one timestamped
// line on standard error and exit status 1.
//
// This file is the sequence, read from the top: main, the check for the
// tools, the usage, the build, and the step convention with the failure
// line that they share.
#include "echo.h"
#include "lookup.h"
#include "paths.h"
#include "system.h"
#include "terminal.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

struct StepResult {
    Bytes out;
    Error err;
    bool ran = false;   // the program ran to its end, so a failure is its own
    sys::Tail errTail;  // the end of its standard error, as far as the watch kept it
};

void checkRequirements(Terminal& terminal);
void usage();
void script(Terminal& terminal, const std::string& project);
Bytes mustRun(Terminal& terminal, int number, const std::string& program,
              const std::vector<std::string>& args, const Venv* venv = nullptr);
StepResult runStep(const std::string& program, const std::vector<std::string>& args,
                   const sys::Watch& watch, const Venv* venv);
[[noreturn]] void reportFatal(std::string_view text);
[[noreturn]] void outOfMemory();
void say(const std::string& message);
void writeStdout(const char* data, std::size_t size);

// The number of steps that run a program in script.
constexpr int scriptSteps = 5;

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::set_new_handler(outOfMemory);
    const std::vector<std::string> words = sys::utf8Words(argc, argv);
#else
int main(int argc, char** argv) {
    std::set_new_handler(outOfMemory);
    const std::vector<std::string> words(argv, argv + argc);
#endif
    if (Error e = sys::startup()) reportFatal(*e);
    Terminal terminal = openTerminal(scriptSteps);
    checkRequirements(terminal);
    if (words.size() == 2) script(terminal, words[1]);
    else usage();
    return 0;
}

// The two lookups take no time worth showing, and have no number among the
// steps of the build.
void checkRequirements(Terminal& terminal) {
    if (isEmpty(mustRun(terminal, 0, "which", {"python3"}))) say("python3 required in path\n");
    if (isEmpty(mustRun(terminal, 0, "which", {"pip3"}))) say("pip3 required in path\n");
}

void usage() { say("usage : \n./quendrix path/to/velmora\n"); }

// The name of PyInstaller's one-file build of main.py in the directory it
// ran in.
#ifdef _WIN32
const char* const builtExecutable = "dist/main.exe";
#else
const char* const builtExecutable = "dist/main";
#endif

void enterDirectory(const std::string& path);
Venv activate(const std::string& venv);
std::string workingDirectory();
const char* closingEnd();

void script(Terminal& terminal, const std::string& project) {
    enterDirectory(project);
    echoOutput(mustRun(terminal, 1, "pip3", {"install", "virtualenv"}), writeStdout);
    echoOutput(mustRun(terminal, 2, "virtualenv", {"venv"}), writeStdout);
    const Venv venv = activate("venv");
    echoOutput(mustRun(terminal, 3, "pip3", {"install", "-r", "requirements.txt"}, &venv), writeStdout);
    echoOutput(mustRun(terminal, 4, "pip3", {"install", "pyinstaller"}, &venv), writeStdout);
    enterDirectory("./velmora");
    echoOutput(mustRun(terminal, 5, venv.pyinstaller, {"--onefile", "main.py"}, &venv), writeStdout);
    const std::string dir = workingDirectory();
    say("\n\n\nDone !\nYou'll find the executable in " + joinPath({dir, builtExecutable}) +
        closingEnd());
}

// The closing message ends without a newline, as scripts that read it
// expect. At a terminal a person reads it, and the shell's prompt comes
// next: there it ends the line, so that the prompt starts a line of its own.
const char* closingEnd() { return sys::stdoutIsTerminal() ? "\n" : ""; }

void enterDirectory(const std::string& path) {
    if (Error e = sys::changeDirectory(path)) reportFatal(*e);
}

std::string workingDirectory() {
    std::string dir;
    if (Error e = sys::workingDirectory(dir)) reportFatal(*e);
    return dir;
}

// What sourcing venv/bin/activate does for the programs a shell starts:
// VIRTUAL_ENV names the environment, its bin leads PATH, PYTHONHOME goes.
Venv activate(const std::string& venv) {
    const std::string programs = programsDirectory(venv);
    const std::string script = venv + "/" + programs + "/activate";
    sys::FileInfo info;
    if (Error e = sys::inspect(script, info)) reportFatal("activate " + script + ": " + *e);
    if (!info.isRegular) reportFatal("activate " + script + ": not a regular file");

    Venv active;
    active.root = inDirectory(workingDirectory(), venv);
    active.bin = inDirectory(active.root, programs);
    active.pyinstaller = "../" + venv + "/" + programs + "/pyinstaller";
    const std::string path = sys::getEnv("PATH").value_or("");
    if (Error e = sys::setEnv("VIRTUAL_ENV", active.root)) reportFatal(*e);
    if (Error e = sys::setEnv("PATH", path.empty() ? active.bin : active.bin + pathListSeparator + path))
        reportFatal(*e);
    if (Error e = sys::unsetEnv("PYTHONHOME")) reportFatal(*e);
    return active;
}

// The step convention: run, end the process on an error, hand back the
// output. At a terminal, step `number` shows while it runs (0: a step that
// does not), and a program that fails shows the end of its standard error.
Bytes mustRun(Terminal& terminal, int number, const std::string& program,
              const std::vector<std::string>& args, const Venv* venv) {
    const sys::Watch watch = beginStep(terminal, number, program, args);
    StepResult step = runStep(program, args, watch, venv);
    endStep(terminal);
    if (step.err) {
        if (step.ran) showFailedStep(terminal, step.errTail);
        reportFatal(*step.err);
    }
    return std::move(step.out);
}

// Runs one program to its end; the program string is its first word. Given
// a virtual environment, the program is that environment's own.
StepResult runStep(const std::string& program, const std::vector<std::string>& args,
                   const sys::Watch& watch, const Venv* venv) {
    StepResult result;
    const Found found = venv ? findInEnvironment(program, *venv) : findProgram(program);
    if (found.err) {
        result.err = found.err;
        return result;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());

    sys::Ending end = sys::runProcess(found.path, argv, result.out, watch, result.errTail);
    result.ran = end.kind == sys::Ending::Exited || end.kind == sys::Ending::Signaled;
    switch (end.kind) {
    case sys::Ending::NotStarted:
        result.err = "fork/exec " + found.named + ": " + end.reason;
        break;
    case sys::Ending::WaitFailed:
    case sys::Ending::ReadFailed:
        result.err = end.reason;
        break;
    case sys::Ending::Signaled:
        result.err = "signal: " + end.signal + (end.coreDumped ? " (core dumped)" : "");
        break;
    case sys::Ending::Exited:
        if (end.code != 0) result.err = "exit status " + std::to_string(end.code);
        break;
    }
    return result;
}

// The failure line: local date and time, the error's text, a newline. A
// line that fits is made on the stack, so that telling of a failure to
// allocate allocates nothing.
[[noreturn]] void reportFatal(std::string_view text) {
    const sys::Timestamp stamp = sys::localTimestamp();
    const bool newline = text.empty() || text.back() != '\n';
    const std::size_t size = stamp.size + 1 + text.size() + (newline ? 1 : 0);
    char small[512];
    std::string large;
    char* line = small;
    if (size > sizeof small) {
        large.resize(size);
        line = large.data();
    }
    std::memcpy(line, stamp.text, stamp.size);
    line[stamp.size] = ' ';
    std::memcpy(line + stamp.size + 1, text.data(), text.size());
    if (newline) line[size - 1] = '\n';
    sys::writeAll(2, line, size);  // nothing is left to tell a failure to
    sys::exitNow(1);
}

// Called by the C++ run time when an allocation fails, in place of throwing:
// the run ends with a failure line like any other. Should telling of it
// fail to allocate in turn, the run ends with nothing more said.
[[noreturn]] void outOfMemory() {
    std::set_new_handler([] { sys::exitNow(1); });
    reportFatal("out of memory");
}

void writeStdout(const char* data, std::size_t size) {
    if (Error e = sys::writeAll(1, data, size)) reportFatal("write stdout: " + *e);
}

void say(const std::string& message) { writeStdout(message.data(), message.size()); }
