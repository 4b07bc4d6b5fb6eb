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
    if (!terminal.active || terminal.released) return;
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

// The program writes to the terminal or reads from it, a prompt of its own:
// the status line goes, and is not drawn again while the program runs, so
// that the prompt and what the person types stay as they are.
void release(void* terminal) {
    Terminal& t = *static_cast<Terminal*>(terminal);
    endStep(t);
    t.released = true;
}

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

// Lead bytes of UTF-8 and the range that the byte after each may take, so
// that overlong forms, surrogates and values beyond U+10FFFF are no UTF-8.
std::size_t utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0 || at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// A control character as a caret and a letter: ESC as ^[, BEL as ^G, DEL as ^?.
std::string caret(unsigned char c) { return {'^', static_cast<char>(c ^ 0x40)}; }

// What a program wrote on standard error, as text that cannot take the
// terminal over: line feeds and tabs stay, a carriage return before a line
// feed goes (the line end of Windows programs), every other control
// character is shown in caret notation, C1 controls with "M-" in front as
// cat -v shows them, and a byte that is no part of UTF-8 as \xHH.
std::string visible(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\t' || (c >= ' ' && c < 0x7F)) {
            shown += static_cast<char>(c);
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        } else if (c < 0x80) {
            shown += caret(c);
            ++i;
        } else if (const std::size_t length = utf8Length(text, i)) {
            const unsigned char second = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xC2 && second < 0xA0) shown += "M-" + caret(second & 0x7F);  // U+0080 to U+009F
            else shown.append(text, i, length);
            i += length;
        } else {
            shown += {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
            ++i;
        }
    }
    return shown;
}

}  // namespace

Terminal openTerminal(int steps) {
    Terminal terminal;
    terminal.active = sys::stderrIsTerminal();
    // The reader of a pipe or a socket on standard output (tee, less) may
    // write each echo line to this very terminal, later than quendrix drew
    // its status line, and so glued to it; a terminal that cannot redraw a
    // line would show every redraw.
    terminal.lines = terminal.active && !sys::stdoutIsPipe() && sys::terminalRedraws();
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
    terminal.released = false;
    if (number == 0 || !terminal.lines) return {nullptr, nullptr, tailSize};
    draw(terminal);
    return {redraw, &terminal, tailSize, release};
}

void endStep(Terminal& terminal) {
    if (!terminal.drawn) return;
    terminal.drawn = false;
    if (sys::rewriteTerminalLine("")) terminal.active = false;  // see draw
}

void showFailedStep(const Terminal& terminal, const sys::Tail& errTail) {
    if (!terminal.active) return;
    // After a prompt of the program's own the cursor may stand anywhere on
    // its line: the step's name starts a line of its own.
    const std::string lead = terminal.released ? "\n" : "";
    const std::string text =
        lead + numbered(terminal) + terminal.command + " failed:\n" + visible(lastLines(errTail));
    sys::writeAll(2, text.data(), text.size());  // the failure line that follows tells the rest
}
