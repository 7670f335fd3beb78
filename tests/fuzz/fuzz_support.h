// What every in-process fuzz target shares: coming back from routines that
// end the process, a private scratch directory, and feeding bytes to the
// archive reader as an archive file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The entry point every target defines (libFuzzer's name), and the optional
// one-time set-up.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// Runs body(context). The targets are linked with exit wrapped
// (-Wl,--wrap=exit), so a fatal report inside body comes back here instead
// of ending the process: the result is then true and fuzz_exit_status holds
// the status it asked for. Frames between here and the exit are abandoned
// without their destructors running, so callers keep what they own outside
// body.
bool ends_in_exit(void (*body)(void *), void *context);
extern int fuzz_exit_status;

template <class Body>
bool ends_in_exit(Body &&body)
{
    return ends_in_exit([](void *context) { (*static_cast<Body *>(context))(); }, &body);
}

// A directory of this process's own under $TMPDIR (or /tmp), created on first
// use and removed with everything in it when the process ends.
const std::string &fuzz_scratch_dir();

// Writes `size` bytes to the file `name` in the scratch directory (replacing
// it) and returns its path.
std::string fuzz_scratch_file(const char *name, const std::uint8_t *data, std::size_t size);

// Makes the bytes the archive (of `blocking` blocks per record) that
// buffer_open opens, runs body, which opens it, and closes the archive
// again, also after a fatal report. Returns true when body came back
// normally. Bytes that begin with a compression signature are not read
// (body does not run): the archiver would hand them to a decompressor.
bool with_archive(const std::uint8_t *data, std::size_t size, int blocking,
                  void (*body)(void *), void *context);

template <class Body>
bool with_archive(const std::uint8_t *data, std::size_t size, int blocking, Body &&body)
{
    return with_archive(data, size, blocking,
                        [](void *context) { (*static_cast<Body *>(context))(); }, &body);
}
