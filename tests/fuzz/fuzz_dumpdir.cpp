// The entry manifest of an incremental directory member, as extraction with
// --incremental reads it: the input is the member's data, and the entries
// of a scratch directory that it does not list are removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/ops/incremental.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/wiring.h"
#include "archiver/format/layout.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A few entries of each kind, made again before every input.
void fill_directory(const std::string &dir)
{
    mkdir(dir.c_str(), 0700);
    for (const char *name : {"a", "b", "Ya", "long-entry-name", ".hidden"}) {
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0)
            close(fd);
    }
    mkdir((dir + "/sub").c_str(), 0700);
    mkdir((dir + "/sub/deeper").c_str(), 0700);
    symlink("a", (dir + "/link").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::string dir;
    dir = fuzz_scratch_dir() + "/dumped";
    fill_directory(dir);
    install_hooks();
    writable_settings.incremental = true;
    writable_settings.verbose = 1;
    current_member.size = static_cast<std::int64_t>(size);
    // The member's data as stored: in whole zero-padded blocks.
    std::vector<std::uint8_t> stored(data, data + size);
    stored.resize((size + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE);
    with_archive(stored.data(), stored.size(), 1, [] {
        buffer_open(open_for_reading);
        prune_directory(dir.c_str());
    });
    return 0;
}
