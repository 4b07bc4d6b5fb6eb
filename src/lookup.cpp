// Finding the program of a step: a bare name on the search path, by each
// system's rules (PATH alone on Linux and macOS; PATH and PATHEXT on
// Windows), a path as written, and the programs of the virtual environment.
#include "lookup.h"

#include <cctype>

#include "paths.h"

namespace {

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

bool isRegularFile(const std::string& path) {
    sys::FileInfo info;
    return !sys::inspect(path, info) && info.isRegular;
}

#endif

}  // namespace

#ifdef _WIN32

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


#ifdef _WIN32
std::string programsDirectory(const std::string& venv) {
    if (!isRegularFile(venv + "/bin/activate") && isRegularFile(venv + "/Scripts/activate")) return "Scripts";
    return "bin";
}
#else
std::string programsDirectory(const std::string&) { return "bin"; }
#endif
