// Helpers of the header and listing tests: a real record buffer on a temporary file,
// written in a child so that each case starts from fresh process state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "tests/unit/child_run.h"

inline std::string bytes(const char *data, size_t length)
{
    return std::string(data, length);
}

// The message part of every line of `err` (after "program: ").
inline std::string messages(const std::string &err)
{
    std::string result;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos)
            end = err.size();
        std::string line = err.substr(at, end - at);
        size_t colon = line.find(": ");
        result += (colon == std::string::npos ? line : line.substr(colon + 2)) + "\n";
        at = end + 1;
    }
    return result;
}

struct written {
    std::string archive;  // the archive bytes
    child_result child;
};

// Opens a one-block-record archive for writing, runs `body`, writes the end
// marker and closes it; returns the archive's bytes and the child's streams.
inline written write_archive(const std::function<void()> &body)
{
    char path[] = "/tmp/header_writing_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    written w;
    w.child = run_child([&] {
        writable_settings.archive_names = {path};
        writable_settings.blocking_factor = 1;
        writable_settings.record_size = 512;
        if (run_settings.write_format == fmt_unset)
            writable_settings.write_format = fmt_legacy;
        buffer_open(open_for_writing);
        body();
        write_end_marker();
        buffer_close();
        fflush(stdout);
        _exit(run_failures.exit_status);
    });
    int in = open(path, O_RDONLY);
    char chunk[4096];
    ssize_t got;
    while ((got = read(in, chunk, sizeof chunk)) > 0)
        w.archive.append(chunk, static_cast<size_t>(got));
    close(in);
    unlink(path);
    return w;
}

inline struct stat file_status_of(mode_t mode, off_t size)
{
    struct stat status;
    std::memset(&status, 0, sizeof status);
    status.st_mode = mode;
    status.st_uid = 0;
    status.st_gid = 0;
    status.st_size = size;
    status.st_mtime = 1000000000;
    return status;
}

inline void write_member(const char *name, mode_t mode = S_IFREG | 0644)
{
    struct stat status = file_status_of(mode, 0);
    archive_block *block = header_begin(name, &status);
    header_finish(block);
}

