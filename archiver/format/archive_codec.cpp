#include "archiver/format/archive_codec.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/remote.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

// Compressed bytes read from the archive at a time.
constexpr std::size_t READ_PIECE = 1 << 20;
// Compressed bytes written to a local file at a time.
constexpr std::size_t FILE_PIECE = 1 << 20;

struct codec_io {
    codec *engine = nullptr;
    bool writing = false;
    // The compressed side: reading, unread bytes are pending[start, end);
    // writing, pending[0, end) waits to go out in pieces of `piece`.
    unsigned char *pending = nullptr;
    std::size_t capacity = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t piece = 0;
    // Only a tape or another device is written in whole records; anywhere
    // else the stream ends exactly where the codec ended it.
    bool whole_records = false;
    bool input_ended = false;  // the archive gave its last byte
    bool finished = false;     // the codec said done
    // Writing: records gathered for the codec, which takes fewer and larger
    // pieces faster.
    unsigned char *gathered = nullptr;
    std::size_t gathered_size = 0;
} io;

// Records gathered before they go to the codec together.
constexpr std::size_t GATHER_SIZE = 1 << 20;

[[noreturn]] void codec_fatal()
{
    buffer_fatal("%s: %s", quote_colon(archive_buffer.archive_name), codec_message(io.engine));
}

void *allocate(std::size_t size)
{
    void *memory = std::malloc(size);
    if (memory == nullptr)
        buffer_fatal("%s", _("Cannot allocate memory for the compressed data"));
    return memory;
}

bool wants_whole_records(int handle)
{
    if (handle_is_remote(handle))
        return false;
    struct stat status;
    return fstat(handle, &status) == 0 && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode));
}

// Writes the compressed bytes waiting, all of them (`all`) or the whole
// pieces among them.  False with errno (and *written as write_record_to
// gave it) when the archive took less.
bool write_pending(bool all, ssize_t *written)
{
    std::size_t done = 0;
    while (io.end - done >= io.piece || (all && done < io.end)) {
        std::size_t count = io.end - done < io.piece ? io.end - done : io.piece;
        std::size_t out = count;
        if (count < io.piece && io.whole_records) {
            std::memset(io.pending + done + count, 0, io.piece - count);
            out = io.piece;
        }
        *written = write_record_to(archive_buffer.archive_handle,
                                   block_at(reinterpret_cast<char *>(io.pending + done)), out);
        if (*written != static_cast<ssize_t>(out))
            return false;
        done += count;
    }
    std::memmove(io.pending, io.pending + done, io.end - done);
    io.end -= done;
    return true;
}

// A write that failed at the end of the stream: as fatal as in the middle.
[[noreturn]] void final_write_fatal(ssize_t written)
{
    int saved = errno;
    if (archive_buffer.handle_is_standard_stream)
        end_if_reader_gone(archive_buffer.archive_handle);
    errno = saved;
    short_write_error(archive_buffer.archive_name, written, static_cast<std::uint32_t>(io.piece));
    buffer_exit_unrecoverable();
}

// Reads more of the archive into the pending input; false at its end.
bool read_more_input()
{
    if (io.start == io.end)
        io.start = io.end = 0;
    if (io.end == io.capacity)
        return true;
    ssize_t count = read_archive_retrying(reinterpret_cast<char *>(io.pending + io.end),
                                          io.capacity - io.end);
    if (count <= 0)
        return false;
    io.end += static_cast<std::size_t>(count);
    return true;
}

// Decompresses into `where`; -1 when the codec failed.
ssize_t decompress_into(char *where, std::size_t size)
{
    unsigned char *out = reinterpret_cast<unsigned char *>(where);
    while (!io.finished) {
        if (io.start == io.end && !io.input_ended)
            io.input_ended = !read_more_input();
        codec_window w{io.pending + io.start, io.end - io.start, out, size};
        codec_status status = io.input_ended ? codec_finish(io.engine, &w)
                                             : codec_feed(io.engine, &w);
        io.start = io.end - w.in_size;
        // What came before a failure is good data; the codec says failed
        // again at the next call.
        std::size_t given = size - w.out_size;
        if (given > 0)
            return static_cast<ssize_t>(given);
        if (status == codec_status::failed)
            return -1;
        if (status == codec_status::done)
            io.finished = true;
    }
    return 0;
}

}  // namespace

bool archive_codec_built_in(codec_kind *kind)
{
    return !run_settings.compress_command_given &&
           codec_for_program(archive_buffer.compress_program, kind);
}

void archive_codec_start(codec_kind kind, bool writing, const char *prefix, std::size_t prefix_size)
{
    archive_codec_release();
    codec_settings settings;
    settings.threads = run_settings.compress_threads;
    if (writing && run_settings.compression_level != COMPRESSION_LEVEL_UNSET)
        settings.level = run_settings.compression_level;
    const char *why = nullptr;
    io.engine = codec_open(kind, writing ? codec_mode::compress : codec_mode::decompress, settings,
                           &why);
    if (io.engine == nullptr)
        buffer_fatal("%s", why);
    io.writing = writing;
    if (writing) {
        struct stat status;
        int handle = archive_buffer.archive_handle;
        bool local_file = !handle_is_remote(handle) && fstat(handle, &status) == 0 &&
                          S_ISREG(status.st_mode);
        io.piece = local_file && run_settings.record_size < FILE_PIECE ? FILE_PIECE
                                                                       : run_settings.record_size;
        io.whole_records = wants_whole_records(handle);
        io.capacity = 2 * io.piece;
        io.gathered = static_cast<unsigned char *>(allocate(GATHER_SIZE));
    } else {
        io.capacity = prefix_size > READ_PIECE ? prefix_size : READ_PIECE;
    }
    io.pending = static_cast<unsigned char *>(allocate(io.capacity));
    if (prefix_size > 0)
        std::memcpy(io.pending, prefix, prefix_size);
    io.end = prefix_size;
    buffer_state::codec_calls &calls = archive_buffer.codec;
    calls.read = writing ? nullptr : archive_codec_read;
    calls.write = writing ? archive_codec_write : nullptr;
    calls.finish = archive_codec_finish;
    calls.release = archive_codec_release;
}

ssize_t archive_codec_read(char *where, std::size_t size)
{
    ssize_t count = decompress_into(where, size);
    if (count < 0)
        codec_fatal();
    return count;
}

namespace {

// Compresses `size` bytes and writes whatever output is ready; as
// archive_codec_write returns.
ssize_t compress_piece(const unsigned char *bytes, std::size_t size)
{
    codec_window w{bytes, size, nullptr, 0};
    while (w.in_size > 0) {
        w.out = io.pending + io.end;
        w.out_size = io.capacity - io.end;
        if (codec_feed(io.engine, &w) == codec_status::failed)
            codec_fatal();
        io.end = io.capacity - w.out_size;
        ssize_t written = 0;
        if (!write_pending(false, &written))
            return written;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

ssize_t archive_codec_write(const char *record, std::size_t size)
{
    if (size >= GATHER_SIZE / 2)
        return compress_piece(reinterpret_cast<const unsigned char *>(record), size);
    if (io.gathered_size + size > GATHER_SIZE) {
        ssize_t done = compress_piece(io.gathered, io.gathered_size);
        if (done != static_cast<ssize_t>(io.gathered_size))
            return done;
        io.gathered_size = 0;
    }
    std::memcpy(io.gathered + io.gathered_size, record, size);
    io.gathered_size += size;
    return static_cast<ssize_t>(size);
}

bool archive_codec_finish()
{
    if (io.engine == nullptr)
        return true;
    if (io.writing) {
        ssize_t done = compress_piece(io.gathered, io.gathered_size);
        if (done != static_cast<ssize_t>(io.gathered_size))
            final_write_fatal(done);
        io.gathered_size = 0;
        for (;;) {
            codec_window w{nullptr, 0, io.pending + io.end, io.capacity - io.end};
            codec_status status = codec_finish(io.engine, &w);
            if (status == codec_status::failed)
                codec_fatal();
            io.end = io.capacity - w.out_size;
            ssize_t written = 0;
            if (!write_pending(status == codec_status::done, &written))
                final_write_fatal(written);
            if (status == codec_status::done)
                return true;
        }
    }
    // The rest of the stream, after the archive's end, still has its check
    // to pass.
    char scratch[64 * 1024];
    for (;;) {
        ssize_t count = decompress_into(scratch, sizeof scratch);
        if (count == 0)
            return true;
        if (count > 0)
            continue;
        error(0, 0, "%s: %s", quote_colon(archive_buffer.archive_name), codec_message(io.engine));
        raise_exit_status(2);
        return false;
    }
}

void archive_codec_release()
{
    codec_close(io.engine);
    std::free(io.pending);
    std::free(io.gathered);
    io = codec_io{};
    archive_buffer.codec = buffer_state::codec_calls{};
}
