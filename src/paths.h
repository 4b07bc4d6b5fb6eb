// Paths as text: the slash join with lexical cleaning of the closing
// message, and a name in a directory in the system's own form.
#pragma once

#include <string>
#include <vector>

// The separators of the system: between the entries of PATH, and between
// the elements of its own paths.
#ifdef _WIN32
constexpr char pathListSeparator = ';';
constexpr char directorySeparator = '\\';
#else
constexpr char pathListSeparator = ':';
constexpr char directorySeparator = '/';
#endif

// Lexical cleaning of a slash path: runs of slashes become one, "."
// elements go, ".." removes the element before it, no trailing slash.
std::string cleanPath(const std::string& path);

// The elements joined by "/", empty ones passed over, then cleaned; a later
// element that begins with "/" never replaces those before it.
std::string joinPath(const std::vector<std::string>& elements);

// The path of `name` in the directory `dir`, in the system's own form.
std::string inDirectory(const std::string& dir, const std::string& name);
