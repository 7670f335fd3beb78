// Mode texts, octal and symbolic, compiled and applied to file and
// directory modes.
#include <sys/stat.h>

#include <string>

#include "support/modechange.h"
#include "tests/fuzz/fuzz_support.h"

// The first input byte sets the umask and mask argument; the rest is the mode text, applied to
// four sample modes if it compiles.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    umask(data[0] & 077);
    mode_change *changes = nullptr;
    // Bit 5 also feeds the umask: 0xE0 gives umask 040 and 7 before the AND.
    if (mode_compile_changes(text.c_str(), data[0] >> 5 & MODE_MASK_ALL, &changes) ==
        MODE_COMPILED) {
        for (mode_t mode : {S_IFREG | 0644, S_IFREG | 07755, S_IFDIR | 0700, S_IFLNK | 0})
            mode_apply_changes(mode, changes);
    }
    mode_free_changes(changes);
    return 0;
}
