// What a person at a terminal sees of the steps, on standard error when that
// is a terminal and never otherwise. While a step's program runs, a status
// line shows the step's number, its command and the seconds it has run,
// redrawn in place about once a second and erased when the program ends,
// so that the terminal is left as it would be without it; not beside a
// pipe or a socket on standard output, nor on a terminal that cannot redraw
// a line, and no more once the program takes the terminal for a prompt of
// its own. When a program that ran fails, the step and the last lines of
// what the program wrote on standard error, as text, come before the
// failure line.
#pragma once

#include "system.h"

#include <chrono>
#include <string>
#include <vector>

struct Terminal {
    bool active = false;  // standard error is a terminal that takes what is drawn
    bool lines = false;   // and status lines are drawn on it
    int steps = 0;        // how many steps of the run have a number
    // The step that runs.
    int number = 0;       // 1 to steps; 0 for a step without a status line
    std::string command;  // its words, in printable characters
    std::chrono::steady_clock::time_point start;
    bool drawn = false;   // its status line stands on the terminal
    bool released = false;  // its program took the terminal: nothing more is drawn
};

// The terminal of a run with `steps` numbered steps.
Terminal openTerminal(int steps);

// Starts step `number` (0 for one without a status line), which runs
// `program` with `args`, draws its status line, and returns what the
// running of the program is to do for the terminal.
sys::Watch beginStep(Terminal& terminal, int number, const std::string& program,
                     const std::vector<std::string>& args);

// Erases the status line of the step, whose program has ended.
void endStep(Terminal& terminal);

// For a step whose program ran and failed: a line that names the step and
// the last lines of the program's standard error.
void showFailedStep(const Terminal& terminal, const sys::Tail& errTail);
