// The sparse region map: the four entries of a sparse header, its extension
// blocks and their chain flags, checked against the full and the stored
// size; an accepted map then writes the member's regions to a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/base/settings.h"
#include "archiver/ops/sparse.h"
#include "archiver/ops/wiring.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < BLOCK_SIZE)
        return 0;
    static std::string output;
    output = fuzz_scratch_dir() + "/sparse-member";
    static archive_block header;
    install_hooks();
    with_archive(data, size, 1, [] {
        buffer_open(open_for_reading);
        archive_block *first = cursor_block();
        if (first == nullptr)
            return;
        std::memcpy(&header, first, BLOCK_SIZE);
        advance_past(first);
        std::int64_t stored = DECODE_FIELD(decode_off, header.header.size);
        if (stored < 0)
            stored = 0;
        if (read_region_map(&header, stored, "member") != MAP_OK)
            return;
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return;
        std::int64_t remaining = stored;
        write_sparse_member(fd, remaining, "member");
        close(fd);
    });
    unlink(output.c_str());
    return 0;
}
