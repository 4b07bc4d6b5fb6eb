// The status line of the step that runs, and the end of a failed program's
// standard error, for a person at a terminal.
#include "terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Enough of the end of standard error for the lines shown, and a bound on
// what a program that writes much costs while it runs.
constexpr std::size_t tailSize = 64 * 1024;
constexpr std::size_t tailLines = 40;

// The words joined by blanks, each byte that is not printable ASCII shown as
// "?": nothing in a path can then move the cursor, and every byte takes one
// column, so that cutting to a width is cutting bytes.
std::string printable(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const std::string& arg : args) text += " " + arg;
    for (char& c : text)
        if (c < ' ' || c > '~') c = '?';
    return text;
}

std::string numbered(const Terminal& terminal) {
    if (terminal.number == 0) return "";
    return "[" + std::to_string(terminal.number) + "/" + std::to_string(terminal.steps) + "] ";
}

// "[3/5] pip3 install -r requirements.txt 12s", cut to fit in one column
// less than the width, since a character in the last column makes some
// terminals wrap at once. The command gives way first; the number and the
// seconds stay as long as they fit.
std::string statusLine(const Terminal& terminal, int columns) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - terminal.start);
    const std::string head = numbered(terminal);
    const std::string elapsed = std::to_string(seconds.count()) + "s";
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    std::string line = head + terminal.command + " " + elapsed;
    if (line.size() <= room) return line;
    const std::size_t fixed = head.size() + 1 + elapsed.size();
    const std::size_t kept = room > fixed ? room - fixed : 0;
    line = head + (kept > 0 ? terminal.command.substr(0, kept) + " " : "") + elapsed;
    if (line.size() > room) line.resize(room);
    return line;
}

// A terminal that refuses a line would refuse the failure line too: there
// is nothing to tell, so drawing stops and the run goes on.
void draw(Terminal& terminal) {
    if (!terminal.active) return;
    const int columns = sys::terminalColumns();
    if (columns == 0) {
        // In the background: what was drawn has scrolled on with the
        // person's own work, and erasing it would erase that.
        terminal.drawn = false;
        return;
    }
    if (sys::rewriteTerminalLine(statusLine(terminal, columns))) {
        terminal.active = false;
        terminal.drawn = false;
        return;
    }
    terminal.drawn = true;
}

void redraw(void* terminal) { draw(*static_cast<Terminal*>(terminal)); }

// The last lines of a tail, at most tailLines, each ending in a line feed.
// When the tail is cut, its first line is a piece and goes, unless it is all
// there is.
std::string lastLines(const sys::Tail& tail) {
    std::string text = tail.bytes;
    const std::size_t firstFeed = text.find('\n');
    if (tail.cut && firstFeed != std::string::npos && firstFeed + 1 < text.size()) text.erase(0, firstFeed + 1);
    if (text.empty()) return text;
    if (text.back() != '\n') text += '\n';
    std::size_t begin = text.size();  // where the lines kept so far begin
    for (std::size_t n = 0; n < tailLines && begin > 0; ++n) {
        const std::size_t feed = begin >= 2 ? text.rfind('\n', begin - 2) : std::string::npos;
        begin = feed == std::string::npos ? 0 : feed + 1;
    }
    return text.substr(begin);
}

}  // namespace

Terminal openTerminal(int steps) {
    Terminal terminal;
    terminal.active = sys::stderrIsTerminal();
    terminal.steps = steps;
    return terminal;
}

sys::Watch beginStep(Terminal& terminal, int number, const std::string& program,
                     const std::vector<std::string>& args) {
    if (!terminal.active) return {};
    terminal.number = number;
    terminal.command = printable(program, args);
    terminal.start = Clock::now();
    terminal.drawn = false;
    if (number == 0) return {nullptr, nullptr, tailSize};
    draw(terminal);
    return {redraw, &terminal, tailSize};
}

void endStep(Terminal& terminal) {
    if (!terminal.drawn) return;
    terminal.drawn = false;
    if (sys::rewriteTerminalLine("")) terminal.active = false;  // see draw
}

void showFailedStep(const Terminal& terminal, const sys::Tail& errTail) {
    if (!terminal.active) return;
    const std::string text = numbered(terminal) + terminal.command + " failed:\n" + lastLines(errTail);
    sys::writeAll(2, text.data(), text.size());  // the failure line that follows tells the rest
}
