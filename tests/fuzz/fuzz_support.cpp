/*
 * Lets fuzz targets keep running when the code under test calls exit, and hands them their input
 * as real files. ends_in_exit publishes a jump buffer through exit_landing, and the wrapped exit
 * stores its status and jumps back there. with_archive writes the input to a scratch file, points
 * the settings at it, runs the body under ends_in_exit and then brings the shared archive buffer
 * back to closed for the next run. The landing pointer, the settings and the buffer are
 * process-wide, so runs must not overlap.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/filter.h"
#include "archiver/format/layout.h"
#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"

int fuzz_exit_status = 0;

namespace {

// Null while no body is running; otherwise it points into the stack frame of the innermost
// ends_in_exit, so it must be reset before that frame returns.
std::jmp_buf *exit_landing = nullptr;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // The result is ignored and 0 returned so that the walk goes on past an entry that cannot be
    // removed.
    remove(path);
    return 0;
}

void remove_scratch_dir()
{
    // FTW_DEPTH visits a directory after its contents, when remove can succeed on it; FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    nftw(fuzz_scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// Every call of exit in the target's objects lands here (-Wl,--wrap=exit).
// Outside ends_in_exit, and for the fuzzer's own exits, it is the real exit.
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (exit_landing != nullptr) {
        std::jmp_buf *landing = exit_landing;
        exit_landing = nullptr;
        fuzz_exit_status = status;
        std::longjmp(*landing, 1);
    }
    __real_exit(status);
}

bool ends_in_exit(void (*body)(void *), void *context)
{
    std::jmp_buf landing;
    // Calls nest: with_archive may run inside another body, so the previous landing is put back on
    // both ways out. It is read again after longjmp, hence volatile.
    std::jmp_buf *volatile outer = exit_landing;
    if (setjmp(landing) != 0) {
        exit_landing = outer;
        return true;
    }
    exit_landing = &landing;
    body(context);
    exit_landing = outer;
    return false;
}

const std::string &fuzz_scratch_dir()
{
    static std::string dir;
    if (dir.empty()) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/stowa-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = pattern;
        // Registered after the static string is constructed, so at exit the handler runs before
        // that string is destroyed and can still read the path.
        std::atexit(remove_scratch_dir);
    }
    return dir;
}

std::string fuzz_scratch_file(const char *name, const std::uint8_t *data, std::size_t size)
{
    std::string path = fuzz_scratch_dir() + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) ||
        close(fd) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

bool with_archive(const std::uint8_t *data, std::size_t size, int blocking,
                  void (*body)(void *), void *context)
{
    // An input that begins like a compressed stream would start a
    // decompressor child for every run: thousands of forks of a sanitized
    // process. Reading through the filters is the whole-program target's.
    if (compressor_for_magic(reinterpret_cast<const char *>(data), size) != nullptr)
        return true;
    // Static because the settings keep a pointer to its characters, and because a jump out of body
    // must not skip its destructor.
    static std::string path;
    path = fuzz_scratch_file("archive", data, size);
    writable_settings.archive_names = {path.c_str()};
    writable_settings.blocking_factor = blocking;
    writable_settings.record_size = static_cast<std::uint32_t>(blocking * BLOCK_SIZE);
    run_failures.exit_status = 0;
    bool ended = ends_in_exit(body, context);
    // A fatal report may have left the archive half open.
    if (archive_buffer.is_open) {
        // Closing can itself end in exit, so it gets a landing of its own; whatever is still held
        // afterwards is released by hand below.
        ends_in_exit([] { buffer_close(); });
    }
    if (archive_buffer.is_open || archive_buffer.memory != nullptr) {
        if (archive_buffer.archive_handle >= 0 && archive_buffer.archive_handle < REMOTE_HANDLE_BIAS)
            close(archive_buffer.archive_handle);
        archive_buffer.archive_handle = -1;
        std::free(archive_buffer.memory);
        archive_buffer.memory = nullptr;
        archive_buffer.is_open = false;
    }
    return !ended;
}
