// Known answers for the walker that finds the end of a zstd or lz4 stream
// among the zeros that follow it.  Frames are written out byte by byte
// from the formats' layouts; each is fed whole and one byte at a time.
#include "archiver/format/stream_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct walk_case {
    const char* label;
    std::string stream;      // the frames
    std::size_t padding;     // zeros after them
    std::size_t expected;    // bytes counted as the stream
};

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text += static_cast<char>(value);
    return text;
}

const std::string ZSTD = bytes({0x28, 0xb5, 0x2f, 0xfd});
const std::string LZ4 = bytes({0x04, 0x22, 0x4d, 0x18});

std::vector<walk_case> cases() {
    // A zstd frame: single segment, one content-size byte (zero), then one
    // last raw block of three bytes.
    std::string zstd_raw = ZSTD + bytes({0x20, 0x00, 0x19, 0x00, 0x00, 'a', 'b', 'c'});
    // Window byte, a two-byte dictionary id, a checksum of zeros; a run-length
    // block whose one byte is zero, then the last block, empty.
    std::string zstd_rle_checksum =
        ZSTD + bytes({0x06, 0x50, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00});
    // lz4: no options, one block of two bytes stored as they are, end mark.
    std::string lz4_plain = LZ4 + bytes({0x40, 0x40, 0xc0, 0x02, 0x00, 0x00, 0x80, 'x', 'y',
                                         0x00, 0x00, 0x00, 0x00});
    // Block checksums, content size and checksum, all of zeros.
    std::string lz4_checksums =
        LZ4 + bytes({0x5c, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x01, 0x00, 0x00, 0x80, 0x00,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::string skippable = bytes({0x5a, 0x2a, 0x4d, 0x18, 0x03, 0, 0, 0, 0, 0, 0});
    return {
        {"zstd raw block", zstd_raw, 1000, zstd_raw.size()},
        {"zstd zeros inside the frame", zstd_rle_checksum, 700, zstd_rle_checksum.size()},
        {"lz4 frame", lz4_plain, 512, lz4_plain.size()},
        {"lz4 zeros inside the frame", lz4_checksums, 9, lz4_checksums.size()},
        {"frames one after another", zstd_raw + lz4_plain + skippable + zstd_raw, 100,
         2 * zstd_raw.size() + lz4_plain.size() + skippable.size()},
        {"nothing after the stream", lz4_plain, 0, lz4_plain.size()},
        // Not a stream the walker knows: passed whole, zeros and all.
        {"gzip", bytes({0x1f, 0x8b, 0x08, 0x00, 0x00}), 300, 305},
        {"reserved zstd block type", ZSTD + bytes({0x20, 0x00, 0x07, 0x00, 0x00}), 50, 59},
        // Zeros at the very start are no padding after a stream.
        {"zeros alone", "", 40, 40},
        // Cut inside a frame: all of it is stream; the decompressor says why.
        {"cut frame", zstd_raw.substr(0, 6), 0, 6},
    };
}

TEST(StreamEndTest, CountsTheStreamWithoutThePadding) {
    for (const walk_case& c : cases()) {
        SCOPED_TRACE(c.label);
        std::string data = c.stream + std::string(c.padding, '\0');
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());

        stream_end_walker whole;
        EXPECT_EQ(stream_end_bytes(&whole, bytes, data.size()), c.expected);
        EXPECT_EQ(whole.padding, c.expected < data.size());

        stream_end_walker piecewise;
        std::size_t counted = 0;
        for (std::size_t i = 0; i < data.size(); ++i)
            counted += stream_end_bytes(&piecewise, bytes + i, 1);
        EXPECT_EQ(counted, c.expected);
        // Once the padding has begun, nothing more is counted.
        if (piecewise.padding) {
            EXPECT_EQ(stream_end_bytes(&piecewise, bytes, 5), 0u);
        }
    }
}

}  // namespace
