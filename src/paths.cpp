// Paths as text, with no look at the file system.
#include "paths.h"

// Splits a path at slashes onto a stack that ".." pops, then rebuilds it from what is left;
// joinPath ends here too, while inDirectory only appends and cleans nothing.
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
        // A ".." with nothing to pop stays in a relative path and vanishes under a root:
        // "a/../../b" gives "../b", "/../b" gives "/b".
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
    // Without this test, no elements would come back as "." from cleanPath.
    return joined.empty() ? "" : cleanPath(joined);
}

std::string inDirectory(const std::string& dir, const std::string& name) {
    // An empty `dir` counts as already separated, so `name` comes back alone, not rooted.
    const char last = dir.empty() ? directorySeparator : dir.back();
    return dir + (last == directorySeparator || last == '/' ? "" : std::string(1, directorySeparator)) + name;
}
