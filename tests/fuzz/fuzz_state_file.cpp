// The incremental state file of -g: the threshold line, then one line per
// directory (device, inode, escaped name), read into the directory table
// and written out again.
#include <string>

#include "archiver/base/failures.h"
#include "archiver/ops/incremental.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::string path;
    path = fuzz_scratch_file("state", data, size);
    writable_settings.listed_incremental = path.c_str();
    writable_settings.newer_time = NEWER_TIME_UNSET;
    run_failures.exit_status = 0;
    ends_in_exit([] {
        load_incremental_state();
        save_incremental_state();
    });
    incremental_reset();
    return 0;
}
