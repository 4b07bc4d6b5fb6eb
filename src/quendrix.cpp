// quendrix: builds the velmora project, a Python application, into one
// self-contained executable. In the project directory it installs
// virtualenv, creates and activates the virtual environment venv, installs
// the requirements and PyInstaller into it, and runs its pyinstaller on
// velmora/main.py. Each program's standard output is echoed as the decimal
// values of its bytes; the first failure ends the run with one timestamped
// line on standard error and exit status 1.
#include "system.h"
#include "terminal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// The system's separators, and the name of PyInstaller's one-file build of
// main.py in the directory it ran in.
#ifdef _WIN32
constexpr char pathListSeparator = ';';
constexpr char directorySeparator = '\\';
const char* const builtExecutable = "dist/main.exe";
#else
constexpr char pathListSeparator = ':';
constexpr char directorySeparator = '/';
const char* const builtExecutable = "dist/main";
#endif

struct StepResult {
    Bytes out;
    Error err;
    bool ran = false;   // the program ran to its end, so a failure is its own
    sys::Tail errTail;  // the end of its standard error, as far as the watch kept it
};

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

// A blank and the decimal digits of each byte value, padded to four bytes so
// that the echo copies a fixed width and advances by the real length.
struct Decimal {
    char text[4];
    unsigned char length;
};

constexpr std::array<Decimal, 256> makeDecimals() {
    std::array<Decimal, 256> table{};
    for (int value = 0; value < 256; ++value) {
        Decimal& d = table[value];
        d.text[0] = ' ';
        int n = 1;
        if (value >= 100) d.text[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) d.text[n++] = static_cast<char>('0' + value / 10 % 10);
        d.text[n++] = static_cast<char>('0' + value % 10);
        d.length = static_cast<unsigned char>(n);
    }
    return table;
}

constexpr std::array<Decimal, 256> decimals = makeDecimals();

// Writes the values of `size` bytes, each behind a blank, to `text`, which
// has room for four characters a byte, and returns how many it wrote. The
// bytes pass through a small local array first: reading from it, the
// compiler knows that no store to `text` can change them, and the loop runs
// several times faster.
std::size_t formatValues(const unsigned char* bytes, std::size_t size, char* text) {
    constexpr std::size_t width = sizeof(Decimal::text);
    unsigned char staged[4096];
    std::size_t used = 0;
    for (std::size_t done = 0; done < size;) {
        std::size_t run = std::min(size - done, sizeof staged);
        std::memcpy(staged, bytes + done, run);
        for (std::size_t i = 0; i < run; ++i) {
            const Decimal& d = decimals[staged[i]];
            std::memcpy(text + used, d.text, width);
            used += d.length;
        }
        done += run;
    }
    return used;
}

// The echo of a large output is formatted on several processors at once: the
// output is cut into slices, each worker claims the next slice, formats it
// into a buffer of its own and writes it when every slice before it has
// been written. Claims are made in order, so whichever workers the system
// grants, the slice due next is always in the hands of one of them.
struct EchoSlices {
    const Bytes& out;
    std::size_t total;  // bytes
    std::size_t count;  // slices
    std::vector<std::vector<char>>& texts;  // one buffer for each worker
    std::mutex lock;
    std::condition_variable written;
    std::size_t claimed = 0;
    std::size_t next = 0;  // the slice due to be written
};

constexpr std::size_t sliceSize = 64 * 1024;
static_assert(Bytes::blockSize % sliceSize == 0, "a slice never spans two blocks");

void echoSlices(void* context, std::size_t worker) {
    EchoSlices& slices = *static_cast<EchoSlices*>(context);
    constexpr std::size_t perBlock = Bytes::blockSize / sliceSize;
    std::vector<char>& text = slices.texts[worker];
    for (;;) {
        std::unique_lock<std::mutex> hold(slices.lock);
        const std::size_t slice = slices.claimed++;
        hold.unlock();
        if (slice >= slices.count) return;

        // Every block but the last is full, so a slice's place follows from its number.
        const Bytes::Block& block = slices.out.blocks[slice / perBlock];
        const std::size_t start = slice % perBlock * sliceSize;
        std::size_t length = formatValues(&block.data[start], std::min(sliceSize, block.size - start),
                                          text.data());
        if (slice == 0) text[0] = '[';  // the "[" takes the place of the first blank

        hold.lock();
        slices.written.wait(hold, [&] { return slices.next == slice; });
        writeStdout(text.data(), length);
        ++slices.next;
        slices.written.notify_all();
    }
}

// Writes "[", the byte values separated by blanks, "]" and a newline, a
// slice at a time, so that the text never exists whole.
void echoOutput(const Bytes& out) {
    std::size_t total = 0;
    for (const Bytes::Block& block : out.blocks) total += block.size;
    if (total == 0) return say("[]\n");

    const std::size_t count = (total + sliceSize - 1) / sliceSize;
    const std::size_t workers = std::min<std::size_t>({sys::processorCount(), 4, count});
    // The workers' buffers are made here, so that a failure to allocate
    // one is told once, before any worker runs.
    std::vector<std::vector<char>> texts(workers,
                                         std::vector<char>(std::min(sliceSize, total) * sizeof(Decimal::text)));
    EchoSlices slices{out, total, count, texts, {}, {}};
    sys::parallel(workers, echoSlices, &slices);
    say("]\n");
}

bool isEmpty(const Bytes& out) {
    for (const Bytes::Block& block : out.blocks)
        if (block.size > 0) return false;
    return true;
}

// The entries of a list such as PATH, empty ones included; none for an empty list.
std::vector<std::string> splitList(const std::string& list, char separator) {
    std::vector<std::string> entries;
    for (std::size_t start = 0; !list.empty() && start <= list.size();) {
        std::size_t end = list.find(separator, start);
        if (end == std::string::npos) end = list.size();
        entries.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

struct Found {
    std::string path;
    std::string dir;    // for a bare name, the search path entry it was found through
    Error err;
    std::string named;  // the path as the failure texts give it
};

Found foundAt(const std::string& path, const std::string& dir) { return {path, dir, {}, path}; }

Found notFound(const std::string& text) { return {"", "", text, ""}; }

// A match through a PATH entry that is not absolute (an empty entry is the
// current directory) is refused, so that a program planted in the checkout
// can never stand in for pip3 or virtualenv.
Found refusedAsRelative(const std::string& name) {
    return notFound("exec: \"" + name + "\": cannot run executable found relative to current directory");
}

#ifdef _WIN32

// The extensions that make a file a program: those of PATHEXT, in lower
// case and each with its point, or the system's four.
std::vector<std::string> programExtensions() {
    std::vector<std::string> extensions;
    for (std::string extension : splitList(sys::getEnv("PATHEXT").value_or(""), ';')) {
        if (extension.empty()) continue;
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        extensions.push_back(extension[0] == '.' ? extension : "." + extension);
    }
    if (extensions.empty()) extensions = {".com", ".exe", ".bat", ".cmd"};
    return extensions;
}

bool hasExtension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    std::size_t separator = name.find_last_of(":\\/");
    return dot != std::string::npos && (separator == std::string::npos || dot > separator);
}

// The first existing non-directory among `base` itself, when it has an
// extension already, and `base` followed by each program extension.
std::optional<std::string> withExtension(const std::string& base, const std::vector<std::string>& extensions) {
    std::vector<std::string> candidates;
    if (hasExtension(base)) candidates.push_back(base);
    for (const std::string& extension : extensions) candidates.push_back(base + extension);
    for (const std::string& candidate : candidates) {
        sys::FileInfo info;
        if (!sys::inspect(candidate, info) && !info.isDirectory) return candidate;
    }
    return {};
}

// A drive and a root ("C:\\"), or a share ("\\\\server\\share").
bool isAbsolute(const std::string& dir) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (dir.size() >= 2 && separator(dir[0]) && separator(dir[1])) return true;
    return dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
           separator(dir[2]);
}

// The directories of PATH as Windows reads them: ";" between entries,
// except inside double quotes, which are then removed. Quoting is how an
// entry holds a ";" of its own: "C:\Program Files\X;Y";C:\Windows.
std::vector<std::string> searchPathEntries(const std::string& list) {
    std::vector<std::string> entries;
    if (list.empty()) return entries;
    std::string entry;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    entries.push_back(std::move(entry));
    return entries;
}

// Finds the file that a program name stands for. A name with a separator or
// a drive is taken from the current directory; a bare name is looked for in
// each directory of PATH in turn, empty entries passed over.
Found findProgram(const std::string& name) {
    const std::vector<std::string> extensions = programExtensions();
    if (name.find_first_of(":\\/") != std::string::npos) {
        if (std::optional<std::string> path = withExtension(name, extensions)) return foundAt(*path, "");
        return notFound("exec: \"" + name + "\": file does not exist");
    }
    for (const std::string& dir : searchPathEntries(sys::getEnv("PATH").value_or(""))) {
        if (dir.empty()) continue;
        const char last = dir.back();
        const std::string base = dir + (last == '\\' || last == '/' ? "" : "\\") + name;
        std::optional<std::string> path = withExtension(base, extensions);
        if (!path) continue;
        if (!isAbsolute(dir)) return refusedAsRelative(name);
        return foundAt(*path, dir);
    }
    return notFound("exec: \"" + name + "\": executable file not found in %PATH%");
}

#else

// Finds the file that a program name stands for. A name with a slash is a
// path. A bare name is the first existing non-directory with an execute bit
// of that name in the entries of PATH, in order.
Found findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return foundAt(name, "");
    for (std::string dir : splitList(sys::getEnv("PATH").value_or(""), ':')) {
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        sys::FileInfo info;
        if (sys::inspect(candidate, info) || info.isDirectory || !info.anyExecuteBit) continue;
        if (dir[0] != '/') return refusedAsRelative(name);
        return foundAt(candidate, dir);
    }
    return notFound("exec: \"" + name + "\": executable file not found in $PATH");
}

#endif

// A virtual environment as the activation leaves it.
struct Venv {
    std::string root;         // VIRTUAL_ENV, an absolute path
    std::string bin;          // the directory of its programs, first on PATH
    std::string pyinstaller;  // its pyinstaller, as named from the package directory
};

// The path of `name` in the directory `dir`, in the system's own form.
std::string inDirectory(const std::string& dir, const std::string& name) {
    const char last = dir.empty() ? directorySeparator : dir.back();
    return dir + (last == directorySeparator || last == '/' ? "" : std::string(1, directorySeparator)) + name;
}

// Finds a program of the virtual environment. A bare name is looked up on
// PATH, and what is found must be the environment's own: any other pip3
// (reached because the activated PATH entry was split at a separator in the
// project's path, say, or because the environment has no pip3) would
// install into the user's own Python. A path into the environment, such as
// ../venv/bin/pyinstaller from the package directory, is the program of its
// last element in the environment's own directory of programs, whatever
// ".." leads to from where quendrix stands (the package directory may be a
// symbolic link into another checkout); the texts still name it as written.
Found findInEnvironment(const std::string& program, const Venv& venv) {
    const std::size_t separator = program.find_last_of("\\/");
    if (separator == std::string::npos) {
        Found found = findProgram(program);
        if (!found.err && found.dir != venv.bin)
            found.err = "exec: \"" + program + "\": " + found.path + " is outside the virtual environment " +
                        venv.root;
        return found;
    }
    const std::string own = inDirectory(venv.bin, program.substr(separator + 1));
#ifdef _WIN32
    std::optional<std::string> path = withExtension(own, programExtensions());
    if (!path) return notFound("exec: \"" + program + "\": file does not exist");
    return {*path, "", {}, program + path->substr(own.size())};
#else
    return {own, "", {}, program};
#endif
}

// Runs one program to its end; the program string is its first word. Given
// a virtual environment, the program is that environment's own.
StepResult runStep(const std::string& program, const std::vector<std::string>& args,
                   const sys::Watch& watch, const Venv* venv = nullptr) {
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

// The step convention: run, end the process on an error, hand back the
// output. At a terminal, step `number` shows while it runs (0: a step that
// does not), and a program that fails shows the end of its standard error.
Bytes mustRun(Terminal& terminal, int number, const std::string& program,
              const std::vector<std::string>& args, const Venv* venv = nullptr) {
    const sys::Watch watch = beginStep(terminal, number, program, args);
    StepResult step = runStep(program, args, watch, venv);
    endStep(terminal);
    if (step.err) {
        if (step.ran) showFailedStep(terminal, step.errTail);
        reportFatal(*step.err);
    }
    return std::move(step.out);
}

// The two lookups take no time worth showing, and have no number among the
// steps of the build.
void checkRequirements(Terminal& terminal) {
    if (isEmpty(mustRun(terminal, 0, "which", {"python3"}))) say("python3 required in path\n");
    if (isEmpty(mustRun(terminal, 0, "which", {"pip3"}))) say("pip3 required in path\n");
}

void usage() { say("usage : \n./quendrix path/to/velmora\n"); }

void enterDirectory(const std::string& path) {
    if (Error e = sys::changeDirectory(path)) reportFatal(*e);
}

std::string workingDirectory() {
    std::string dir;
    if (Error e = sys::workingDirectory(dir)) reportFatal(*e);
    return dir;
}

// Lexical cleaning of a slash path: runs of slashes become one, "."
// elements go, ".." removes the element before it, no trailing slash.
std::string cleanPath(const std::string& path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string> kept;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string element = path.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == ".") continue;
        if (element != "..") kept.push_back(element);
        else if (!kept.empty() && kept.back() != "..") kept.pop_back();
        else if (!rooted) kept.push_back(element);
    }
    std::string clean = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) clean += (i ? "/" : "") + kept[i];
    return clean.empty() ? "." : clean;
}

std::string joinPath(const std::vector<std::string>& elements) {
    std::string joined;
    for (const std::string& element : elements) {
        if (element.empty()) continue;
        joined += (joined.empty() ? "" : "/") + element;
    }
    return joined.empty() ? "" : cleanPath(joined);
}

// The directory of the environment's programs: bin, or on Windows Scripts
// where that is what the environment has, as python.org's CPython makes it.
#ifdef _WIN32
bool isRegularFile(const std::string& path) {
    sys::FileInfo info;
    return !sys::inspect(path, info) && info.isRegular;
}

std::string programsDirectory(const std::string& venv) {
    if (!isRegularFile(venv + "/bin/activate") && isRegularFile(venv + "/Scripts/activate")) return "Scripts";
    return "bin";
}
#else
std::string programsDirectory(const std::string&) { return "bin"; }
#endif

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

// The number of steps that run a program in script.
constexpr int scriptSteps = 5;

void script(Terminal& terminal, const std::string& project) {
    enterDirectory(project);
    echoOutput(mustRun(terminal, 1, "pip3", {"install", "virtualenv"}));
    echoOutput(mustRun(terminal, 2, "virtualenv", {"venv"}));
    const Venv venv = activate("venv");
    echoOutput(mustRun(terminal, 3, "pip3", {"install", "-r", "requirements.txt"}, &venv));
    echoOutput(mustRun(terminal, 4, "pip3", {"install", "pyinstaller"}, &venv));
    enterDirectory("./velmora");
    echoOutput(mustRun(terminal, 5, venv.pyinstaller, {"--onefile", "main.py"}, &venv));
    const std::string dir = workingDirectory();
    say("\n\n\nDone !\nYou'll find the executable in " + joinPath({dir, builtExecutable}));
}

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
