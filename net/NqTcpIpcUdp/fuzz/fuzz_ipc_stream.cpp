// libFuzzer target for the IPC stream parser: arbitrary bytes, cut into arbitrary blocks, fed
// to either side's parser, with the messages taken out between blocks as a receiver would.

#include "IpcParser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // First byte: side and how blocks are cut; the rest is the stream.
    const std::uint8_t control = data[0];
    TIpcParser parser;
    parser.SetServerSide((control & 1) != 0);
    const char *stream = reinterpret_cast<const char *>(data + 1);
    std::size_t left = size - 1;
    std::size_t step = 1 + (control >> 1); // 1..128 bytes per block
    while (left > 0) {
        const std::size_t block = left < step ? left : step;
        parser.Feed(stream, static_cast<std::int32_t>(block));
        parser.TakeReports();
        std::int32_t messageSize = 0;
        std::int64_t freed = 0;
        while (const char *message = parser.TakeMessage(messageSize, freed)) {
            // Touch every byte handed out: the sanitizers check that it all belongs to us.
            volatile char sink = 0;
            for (std::int32_t i = 0; i < messageSize; ++i)
                sink = sink ^ message[i];
        }
        stream += block;
        left -= block;
        step = step * 7 % 61 + 1; // vary the cuts within one input
    }
    return 0;
}
