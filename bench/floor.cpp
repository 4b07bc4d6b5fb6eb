// The floor for the echo benchmark: reads bytes from standard input through
// a pipe and writes them as "[" decimal values separated by blanks "]" with
// the same table-driven formatting, streaming, with nothing held.
#include <array>
#include <cstring>

#include <unistd.h>

struct Decimal {
    char text[4];
    unsigned char length;
};

static std::array<Decimal, 256> makeTable() {
    std::array<Decimal, 256> table{};
    for (int value = 0; value < 256; ++value) {
        Decimal& d = table[value];
        int n = 0;
        d.text[n++] = ' ';
        if (value >= 100) d.text[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) d.text[n++] = static_cast<char>('0' + value / 10 % 10);
        d.text[n++] = static_cast<char>('0' + value % 10);
        d.length = static_cast<unsigned char>(n);
    }
    return table;
}

static bool writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n < 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int main() {
    static const std::array<Decimal, 256> table = makeTable();
    static unsigned char input[64 * 1024];
    static char output[4 * sizeof input + 8];
    bool first = true;
    for (;;) {
        ssize_t got = read(0, input, sizeof input);
        if (got < 0) return 1;
        if (got == 0) break;
        size_t used = 0;
        for (ssize_t i = 0; i < got; ++i) {
            std::memcpy(output + used, table[input[i]].text, 4);
            used += table[input[i]].length;
        }
        if (first && used > 0) {
            output[0] = '[';
            first = false;
        }
        if (!writeAll(output, used)) return 1;
    }
    if (first) writeAll("[", 1);
    return writeAll("]\n", 2) ? 0 : 1;
}
