// The output echo: the decimal values of a program's bytes, a table of
// their texts, and the slices that several workers format at once.
#include "echo.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

// A blank and the decimal digits of each byte value, padded to four bytes so
// that the echo copies a fixed width and advances by the real length.
namespace {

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
    EchoWriter write;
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
        slices.write(text.data(), length);
        ++slices.next;
        slices.written.notify_all();
    }
}

}  // namespace

void echoOutput(const Bytes& out, EchoWriter write) {
    std::size_t total = 0;
    for (const Bytes::Block& block : out.blocks) total += block.size;
    if (total == 0) return write("[]\n", 3);

    const std::size_t count = (total + sliceSize - 1) / sliceSize;
    const std::size_t workers = std::min<std::size_t>({sys::processorCount(), 4, count});
    // The workers' buffers are made here, so that a failure to allocate
    // one is told once, before any worker runs.
    std::vector<std::vector<char>> texts(workers,
                                         std::vector<char>(std::min(sliceSize, total) * sizeof(Decimal::text)));
    EchoSlices slices{out, write, total, count, texts, {}, {}};
    sys::parallel(workers, echoSlices, &slices);
    write("]\n", 2);
}

bool isEmpty(const Bytes& out) {
    for (const Bytes::Block& block : out.blocks)
        if (block.size > 0) return false;
    return true;
}
