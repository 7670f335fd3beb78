/*
 * Follows the frames of a zstd or lz4 stream by their length fields until a zero byte stands where
 * a new frame would begin. stream_end_bytes passes w->skip bytes, gathers the w->want bytes of the
 * next field, and field_gathered hands them to the handler for the current step, which sets the
 * next skip and the next field. All state is in the caller's walker, so a stream may come in
 * pieces of any size, given in order to one walker.
 */
#include "archiver/format/stream_end.h"

namespace {

constexpr std::uint32_t ZSTD_MAGIC = 0xFD2FB528;
constexpr std::uint32_t LZ4_MAGIC = 0x184D2204;
// Skippable frames of both formats: 0x184D2A50 to 0x184D2A5F.
constexpr std::uint32_t SKIPPABLE_MAGIC = 0x184D2A50;
constexpr std::uint32_t SKIPPABLE_MASK = 0xFFFFFFF0;

// FRAME_MAGIC must stay the first value: a new walker starts with step 0 and want 4, which has to
// mean a magic number.
enum walk_step {
    FRAME_MAGIC,
    SKIPPABLE_SIZE,
    ZSTD_DESCRIPTOR,
    ZSTD_BLOCK_HEADER,
    LZ4_DESCRIPTOR,
    LZ4_BLOCK_SIZE,
};

std::uint32_t little_endian(const unsigned char *bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

// The size may be at most 4, the room in w->field.
void expect(stream_end_walker *w, walk_step step, std::size_t size)
{
    w->step = step;
    w->want = size;
}

void frame_magic(stream_end_walker *w, std::uint32_t magic)
{
    ++w->frames;
    if (magic == ZSTD_MAGIC)
        expect(w, ZSTD_DESCRIPTOR, 1);
    else if (magic == LZ4_MAGIC)
        expect(w, LZ4_DESCRIPTOR, 2);
    else if ((magic & SKIPPABLE_MASK) == SKIPPABLE_MAGIC)
        expect(w, SKIPPABLE_SIZE, 4);
    else
        w->walking = false;
}

// The frame header descriptor says which optional header fields follow.
void zstd_descriptor(stream_end_walker *w, unsigned descriptor)
{
    static const unsigned dictionary_id_size[] = {0, 1, 2, 4};
    static const unsigned content_size_size[] = {0, 2, 4, 8};
    unsigned content_size_flag = descriptor >> 6;
    bool single_segment = (descriptor >> 5 & 1) != 0;
    w->content_checksum = (descriptor >> 2 & 1) != 0;
    // A descriptor of 0x24 has the single-segment and checksum bits set and size flag 0: no window
    // byte, no dictionary id and one content size byte, so the skip is 1.
    w->skip = (single_segment ? 0 : 1) + dictionary_id_size[descriptor & 3] +
              (content_size_flag == 0 && single_segment ? 1 : content_size_size[content_size_flag]);
    expect(w, ZSTD_BLOCK_HEADER, 3);
}

void zstd_block_header(stream_end_walker *w, std::uint32_t header)
{
    bool last = (header & 1) != 0;
    unsigned type = header >> 1 & 3;
    std::uint32_t size = header >> 3;
    if (type == 3) {  // reserved: not a stream we know
        w->walking = false;
        return;
    }
    w->skip = type == 1 ? 1 : size;  // a run-length block holds one byte
    if (!last) {
        expect(w, ZSTD_BLOCK_HEADER, 3);
        return;
    }
    // The checksum comes right after the last block's bytes, so one skip passes both.
    w->skip += w->content_checksum ? 4 : 0;
    expect(w, FRAME_MAGIC, 4);
}

void lz4_descriptor(stream_end_walker *w, unsigned flags)
{
    if ((flags >> 6) != 1) {  // only version 01 is defined
        w->walking = false;
        return;
    }
    w->block_checksums = (flags >> 4 & 1) != 0;
    w->content_checksum = (flags >> 2 & 1) != 0;
    bool content_size = (flags >> 3 & 1) != 0;
    bool dictionary_id = (flags & 1) != 0;
    // The header checksum byte always ends the descriptor.
    w->skip = (content_size ? 8 : 0) + (dictionary_id ? 4 : 0) + 1;
    expect(w, LZ4_BLOCK_SIZE, 4);
}

void lz4_block_size(stream_end_walker *w, std::uint32_t size)
{
    if (size == 0) {  // the end mark
        w->skip = w->content_checksum ? 4 : 0;
        expect(w, FRAME_MAGIC, 4);
        return;
    }
    // The top bit marks a block stored uncompressed and is no part of the length: 0x80000010 with
    // block checksums gives 16 + 4 = 20 bytes.
    w->skip = (size & 0x7FFFFFFF) + (w->block_checksums ? 4 : 0);
    expect(w, LZ4_BLOCK_SIZE, 4);
}

void field_gathered(stream_end_walker *w)
{
    std::uint32_t value = little_endian(w->field, w->want);
    switch (w->step) {
    case FRAME_MAGIC: frame_magic(w, value); break;
    case SKIPPABLE_SIZE:
        w->skip = value;
        expect(w, FRAME_MAGIC, 4);
        break;
    case ZSTD_DESCRIPTOR: zstd_descriptor(w, w->field[0]); break;
    case ZSTD_BLOCK_HEADER: zstd_block_header(w, value); break;
    case LZ4_DESCRIPTOR: lz4_descriptor(w, w->field[0]); break;
    case LZ4_BLOCK_SIZE: lz4_block_size(w, value); break;
    }
}

}  // namespace

std::size_t stream_end_bytes(stream_end_walker *w, const unsigned char *bytes, std::size_t count)
{
    std::size_t at = 0;
    while (at < count && w->walking && !w->padding) {
        if (w->skip > 0) {
            std::uint64_t passed = count - at < w->skip ? count - at : w->skip;
            at += static_cast<std::size_t>(passed);
            w->skip -= passed;
            continue;
        }
        // No frame of either format begins with a zero byte.
        if (w->step == FRAME_MAGIC && w->have == 0 && w->frames > 0 && bytes[at] == 0) {
            // This needs at least one frame before it, so a stream that begins with zeros is not
            // cut but passed whole.
            w->padding = true;
            return at;
        }
        w->field[w->have++] = bytes[at++];
        if (w->have < w->want)
            continue;
        w->have = 0;
        field_gathered(w);
    }
    // If the padding began in an earlier call, the loop did not run and at is still 0. If walking
    // stopped at an unknown field, the whole piece counts as stream.
    return w->padding ? at : count;
}
