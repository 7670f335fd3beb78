// The header block: every numeric field through its decoder, the checksums,
// the magic kinds, decoding into member_info; then the whole input as an
// archive through the read loop and the long listing, which takes in long
// names and link targets, the prefix field and entry manifests.
#include <cstring>
#include <vector>

#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/base/failures.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/wiring.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void decode_every_field(const archive_block &block)
{
    const header_block &h = block.header;
    DECODE_FIELD(decode_mode, h.mode);
    DECODE_FIELD(decode_uid, h.uid);
    DECODE_FIELD(decode_gid, h.gid);
    DECODE_FIELD(decode_off, h.size);
    DECODE_FIELD(decode_size, h.size);
    DECODE_FIELD(decode_time, h.mtime);
    DECODE_FIELD(decode_uintmax, h.chksum);
    DECODE_FIELD(decode_major, h.devmajor);
    DECODE_FIELD(decode_minor, h.devminor);
    DECODE_FIELD(decode_time, h.legacy.atime);
    DECODE_FIELD(decode_time, h.legacy.ctime);
    DECODE_FIELD(decode_off, h.legacy.volume_offset);
    DECODE_FIELD(decode_off, h.legacy.full_size);
    for (const sparse_entry &entry : h.legacy.sparse_map) {
        DECODE_FIELD(decode_off, entry.sparse_offset);
        DECODE_FIELD(decode_size, entry.sparse_length);
    }
    // The general decoder at every width a field has, over the name bytes.
    for (size_t width : {1, 2, 8, 12, 100}) {
        uint64_t value;
        decode_number(h.name, width, "fuzz_t", UINT64_C(1) << 63, INT64_MAX, &value);
        decode_number(h.name, width, nullptr, 0, UINT32_MAX, &value);
    }
    header_checksum_unsigned(&block);
    header_checksum_signed(&block);
    // Every field into member_info, as the reader does for a member.
    member_info info;
    decode_written_header(&block, std::string(), &info);
}

// Writes a valid checksum into every block that does not start its
// checksum field with '!', so that mutations reach past the check; the
// marked blocks keep whatever checksum the input has.
std::vector<std::uint8_t> with_checksums(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::uint8_t> bytes(data, data + size);
    for (std::size_t at = 0; at + BLOCK_SIZE <= size; at += BLOCK_SIZE) {
        archive_block *block = reinterpret_cast<archive_block *>(bytes.data() + at);
        bool zero = true;
        for (std::size_t i = 0; i < BLOCK_SIZE && zero; ++i)
            zero = block->buffer[i] == 0;
        if (!zero && block->header.chksum[0] != '!')
            write_header_checksum(block);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    archive_block block;
    std::memset(block.buffer, 0, BLOCK_SIZE);
    std::memcpy(block.buffer, data, size < BLOCK_SIZE ? size : BLOCK_SIZE);
    classify_magic(&block);
    decode_every_field(block);

    // The last byte picks the reading options, so that one input keeps them.
    std::uint8_t knobs = size > 0 ? data[size - 1] : 0;
    install_hooks();
    writable_settings.operation = op_list;
    writable_settings.verbose = 1 + (knobs & 1);
    writable_settings.incremental = (knobs & 2) != 0;
    writable_settings.ignore_zeros = (knobs & 4) != 0;
    writable_settings.block_number = (knobs & 8) != 0;
    std::vector<std::uint8_t> archive = with_checksums(data, size);
    with_archive(archive.data(), archive.size(), 1 + (knobs >> 4 & 3),
                 [] { for_each_member(list_member); });
    return 0;
}
