#pragma once
// Where a zstd or lz4 stream ends.
//
// Their decompressors refuse anything after the last frame, and earlier
// versions of the archiver completed the last record of a compressed
// stream with zeros.  The walker follows the frames by their own length
// fields (frame headers, block sizes, checksums, skippable frames) without
// decompressing anything, and tells where a frame would begin but a zero
// byte stands: that is where the padding starts.  A stream that does not
// begin with a frame of either format, or holds a field it does not know,
// is passed whole.

#include <cstddef>
#include <cstdint>

struct stream_end_walker {
    bool walking = true;       // false: the rest passes unlooked-at
    bool padding = false;      // the stream ended; what follows is dropped
    std::uint64_t frames = 0;  // frames begun so far
    std::uint64_t skip = 0;    // bytes to pass before the next field
    int step = 0;              // what the field being gathered is
    unsigned char field[4] = {};
    std::size_t have = 0;           // bytes of the field gathered so far
    std::size_t want = 4;           // bytes the field has
    bool block_checksums = false;   // of the lz4 frame being walked
    bool content_checksum = false;  // of the frame being walked
};

// Passes the next `count` bytes of the stream through the walker.  Returns
// how many of them belong to the stream: `count`, or fewer when the
// padding begins among them (0 once it has begun).
std::size_t stream_end_bytes(stream_end_walker *walker, const unsigned char *bytes,
                             std::size_t count);
