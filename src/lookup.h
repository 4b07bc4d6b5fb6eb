// Finding the program of a step: what a name stands for on the search
// path or as a path, and which program of the virtual environment runs.
#pragma once

#include <optional>
#include <string>

#include "system.h"

// What a program name was found to stand for, or why it was not.
struct Found {
    std::string path;
    std::string dir;    // for a bare name, the search path entry it was found through
    Error err;
    std::string named;  // the path as the failure texts give it
};

// A virtual environment as the activation leaves it.
struct Venv {
    std::string root;         // VIRTUAL_ENV, an absolute path
    std::string bin;          // the directory of its programs, first on PATH
    std::string pyinstaller;  // its pyinstaller, as named from the package directory
};

// Finds the file that a program name stands for: a name with a separator
// is a path from the current directory, a bare name is looked up on PATH.
Found findProgram(const std::string& name);

// Finds a program of the virtual environment; see lookup.cpp.
Found findInEnvironment(const std::string& program, const Venv& venv);

// The directory of the environment's programs: bin, or on Windows Scripts
// where that is what the environment has, as python.org's CPython makes it.
std::string programsDirectory(const std::string& venv);
