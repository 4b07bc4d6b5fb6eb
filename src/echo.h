// The output echo: a program's standard output shown as the decimal values
// of its bytes, "[111 107 10]" for "ok" and a line feed, formatted on
// several processors at once for a large output.
#pragma once

#include <cstddef>

#include "system.h"

// Where the echo's text goes, in order, a piece at a time. It does not
// return when it fails to write.
using EchoWriter = void (*)(const char* data, std::size_t size);

// Writes "[", the byte values separated by blanks, "]" and a newline, a
// slice at a time, so that the text never exists whole.
void echoOutput(const Bytes& out, EchoWriter write);

// Whether a program wrote nothing at all.
bool isEmpty(const Bytes& out);
