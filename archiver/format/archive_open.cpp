#include "archiver/format/archive_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_codec.h"
#include "archiver/format/archive_replace.h"
#include "archiver/format/archive_shift.h"
#include "archiver/format/filter.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/multivol.h"
#include "archiver/format/overwrite.h"
#include "archiver/format/remote.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

// Reading without a compression option: the first read of the archive
// looks for the signature of a compressed stream.  When one is found, its
// decompressor is noted here, and the bytes read so far wait in the record
// for it.
struct detection_state {
    const char *compressor = nullptr;
    std::size_t prefix_size = 0;
};

detection_state detected;

archive_block *full_record_stop()
{
    return block_after(archive_buffer.record_area, run_settings.blocking_factor);
}

// --- opening ---------------------------------------------------------------

// Reads ahead on a pipe where records are reblocked anyway; see
// buffer_state::read_ahead.
void start_read_ahead(int handle)
{
    buffer_stop_read_ahead();
    struct stat status;
    if (!archive_buffer.read_full_records || run_settings.multi_volume ||
        archive_buffer_hooks.read_archive != nullptr || handle_is_remote(handle) ||
        fstat(handle, &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    int capacity = fcntl(handle, F_GETPIPE_SZ);
    if (capacity <= static_cast<int>(run_settings.record_size))
        return;
    buffer_state::read_ahead_state &r = archive_buffer.read_ahead;
    r.memory = static_cast<char *>(std::malloc(static_cast<std::size_t>(capacity)));
    if (r.memory == nullptr)
        return;
    r.capacity = static_cast<std::size_t>(capacity);
    r.handle = handle;
}

void allocate_record()
{
    buffer_state &b = archive_buffer;
    std::size_t size = run_settings.record_size;
    // Zeroed, so that no stale bytes can ever reach the medium.
    b.memory = static_cast<char *>(std::calloc(1, size));
    if (b.memory == nullptr)
        buffer_fatal(_("Cannot allocate memory for blocking factor %d"),
                     run_settings.blocking_factor);
    b.record_area = block_at(b.memory);
}

// Moves an existing archive aside before it is overwritten.  When that
// fails (already reported) the old archive must not be truncated: the user
// asked to keep it.
bool back_up_archive(const char *name)
{
    if (!backup_before_overwrite(name, true, archive_buffer.listing_stream))
        buffer_exit_unrecoverable();
    return true;
}

// Opens a local archive (not "-") for the mode; returns the descriptor or -1
// with errno.  `backed_up` tells whether a backup was made first.
int open_local_archive(archive_open_mode mode, const char *name, bool *backed_up)
{
    *backed_up = false;
    switch (mode) {
    case open_for_writing: {
        // A new archive is made beside the old one and takes its name only
        // once it is complete; volumes are written where they are.
        int fd = run_settings.multi_volume ? -1 : replace_begin(name);
        if (run_settings.backup)
            *backed_up = back_up_archive(name);
        if (fd >= 0) {
            arm_archive_backup_return();
            return fd;
        }
        if (!shift_lock_for_writing_in_place(name))
            buffer_exit_unrecoverable();
        // Verification reads the archive back, so it is opened read-write;
        // it is still a new archive, and must not keep an old one's tail.
        if (run_settings.verify)
            return open(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
        return open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    case open_for_update: return open(name, O_RDWR | O_CREAT, 0666);
    case open_for_reading: break;
    }
    if (run_settings.verify)
        return open(name, O_RDWR | O_CREAT, 0666);
    return open(name, O_RDONLY);
}

void open_standard_stream(archive_open_mode mode)
{
    buffer_state &b = archive_buffer;
    b.read_full_records = true;
    if (run_settings.verify)
        buffer_fatal("%s", _("Cannot verify stdin/stdout archive"));
    switch (mode) {
    case open_for_writing:
        b.listing_stream = stderr;
        b.archive_handle = 1;
        break;
    case open_for_reading: b.archive_handle = 0; break;
    case open_for_update:
        b.listing_stream = stderr;
        b.echo_records_to_stdout = true;
        b.archive_handle = 0;
        break;
    }
    b.handle_is_standard_stream = true;
    if (fstat(b.archive_handle, &b.archive_status) != 0)
        std::memset(&b.archive_status, 0, sizeof b.archive_status);
    // Standard output redirected into a file is still the archive: creation
    // must not read it into itself.
    note_archive_status(b.archive_status, "-");
}

// An archive is binary: sent to a terminal it garbles the screen, and one
// read from a terminal waits on keystrokes that are never an archive.
// Refused before anything is read or written.
// The same holds for a name that leads to a terminal (/dev/tty, or
// /dev/stdout while that is one), so a named character device is opened
// for a look, without taking it as controlling terminal or waiting on it.
bool names_a_terminal(const char *name)
{
    struct stat status;
    if (archive_is_remote(name) || stat(name, &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

void refuse_terminal_archive(archive_open_mode mode)
{
    bool writes = mode != open_for_reading;
    bool reads = mode != open_for_writing;
    const char *name = current_archive_name();
    const char *problem = nullptr;
    if (std::strcmp(name, "-") != 0) {
        if (!names_a_terminal(name))
            return;
        if (writes)
            problem = _("The archive would be written to a terminal; name another file with -f");
        else
            problem = _("The archive would be read from a terminal; name another file with -f");
        error(0, 0, "%s: %s", quote_colon(name), problem);
        std::exit(2);
    }
    if (writes && isatty(STDOUT_FILENO))
        problem = _("The archive would be written to a terminal; "
                    "name a file with -f or redirect standard output");
    else if (reads && isatty(STDIN_FILENO))
        problem = _("The archive would be read from a terminal; "
                    "name a file with -f or redirect standard input");
    if (problem == nullptr)
        return;
    error(0, 0, "%s", problem);
    std::exit(2);
}

void open_plain_archive(archive_open_mode mode)
{
    buffer_state &b = archive_buffer;
    const char *name = current_archive_name();
    if (std::strcmp(name, "-") == 0) {
        open_standard_stream(mode);
        return;
    }
    if (archive_is_remote(name)) {
        int fd = remote_open(name, remote_open_flags(mode), REMOTE_HANDLE_BIAS,
                             run_settings.rsh_command);
        if (fd < 0)
            open_fatal(name);
        std::memset(&b.archive_status, 0, sizeof b.archive_status);
        b.archive_handle = fd;
        buffer_note_archive(-1, name);
        return;
    }
    bool backed_up = false;
    int fd = open_local_archive(mode, name, &backed_up);
    if (fd >= 0 && fstat(fd, &b.archive_status) != 0) {
        int saved = errno;
        close(fd);
        fd = -1;
        errno = saved;
    }
    if (fd < 0) {
        int saved = errno;
        if (backed_up)
            undo_backup(archive_buffer.listing_stream);
        errno = saved;
        open_fatal(name);
    }
    b.archive_handle = fd;
    note_archive_status(b.archive_status, name);
}

// A run stopped while it moved the archive's bytes left a journal: the
// work is finished, under the archive's lock held exclusively, before
// anything else reads or changes the archive.
void finish_interrupted_change(archive_open_mode mode)
{
    const char *name = archive_buffer.archive_name;
    if (!shift_journal_exists(name))
        return;
    bool exclusive = mode != open_for_reading;
    if (!exclusive)
        archive_lock_exclusively(true);
    // Half moved, the archive is neither the old one nor the new.
    if (!shift_finish_interrupted(name))
        buffer_exit_unrecoverable();
    if (!exclusive)
        archive_lock_exclusively(false);
}

void check_volume_label()
{
    archive_block *block = cursor_block();
    const char *label = run_settings.volume_label;
    if (block == nullptr)
        buffer_fatal(_("Archive not labeled to match %s"), quote_locale(label));
    if (!label_matches(block)) {
        char name[NAME_SIZE + 1];
        std::memcpy(name, block->header.name, NAME_SIZE);
        name[NAME_SIZE] = '\0';
        buffer_fatal(_("Volume %s does not match %s"), quote_locale_n(0, name),
                     quote_locale_n(1, label));
    }
}

// The first read of an archive opened without a compression option, `count`
// bytes at `area`: true when they begin a compressed stream.  A pipe may
// hand over the first bytes in smaller pieces, so a few are waited for;
// `count` grows by what they add.
std::size_t wait_for_signature(char *area, ssize_t *count)
{
    std::size_t have = static_cast<std::size_t>(*count);
    while (have > 0 && have < COMPRESSION_MAGIC_MAX) {
        ssize_t more = read_record_retrying(area + have, run_settings.record_size - have);
        if (more == 0)
            break;
        have += static_cast<std::size_t>(more);
    }
    *count = static_cast<ssize_t>(have);
    return have;
}

// A member whose name happens to begin like a signature is a member.
bool begins_with_a_header(char *area, std::size_t have)
{
    return have >= BLOCK_SIZE && header_checksum_matches(block_at(area));
}

bool stream_is_compressed(char *area, ssize_t *count)
{
    std::size_t have = wait_for_signature(area, count);
    const char *program = compressor_for_magic(area, have);
    if (program == nullptr || begins_with_a_header(area, have))
        return false;
    detected.compressor = program;
    detected.prefix_size = have;
    return true;
}

// The same first read when a compression option names a program: what the
// bytes show wins over the option, with one warning when they differ, so
// that a wrong option costs no failed decompressor.  Bytes that show
// nothing known go to the program the option names.
bool stream_for_compression_option(char *area, ssize_t *count)
{
    buffer_state &b = archive_buffer;
    std::size_t have = wait_for_signature(area, count);
    const char *program = compressor_for_magic(area, have);
    const char *option = run_settings.compress_option;
    if (begins_with_a_header(area, have)) {
        error(0, 0, _("archive is not compressed; ignoring %s"), option);
        b.compress_program = nullptr;
        return false;
    }
    if (program == nullptr)
        program = b.compress_program;
    else if (std::strcmp(program, b.compress_program) != 0)
        error(0, 0, _("archive is %s-compressed; ignoring %s"), program, option);
    detected.compressor = program;
    detected.prefix_size = have;
    return true;
}

// Whether the first bytes of the archive decide its compression although an
// option named one: on reading, for an option naming one of the programs
// (a command given whole is taken as it is).
bool compression_option_checked(archive_open_mode mode)
{
    const char *program = archive_buffer.compress_program;
    return mode == open_for_reading && program != nullptr && !run_settings.compress_command_given &&
           compressor_is_known(program);
}

// Data too short for a single block is no archive either, where an empty
// input is an empty archive.  Update would write behind it: fatal there.
// Checked on the first record read, of the archive or of its decompressor.
void check_short_first_record()
{
    const char *area = block_bytes(archive_buffer.record_area);
    std::size_t received = archive_buffer.last_read_size;
    if (received == 0 || received >= BLOCK_SIZE || bytes_are_zero(area, received))
        return;
    const char *message = _("This does not look like a stowa archive");
    if (archive_buffer.open_mode == open_for_update)
        buffer_fatal("%s", message);
    error(0, 0, "%s", message);
    raise_exit_status(2);
}

// --- compressed archives ----------------------------------------------------

// What a compressed archive cannot be used for.
void refuse_compression(archive_open_mode mode)
{
    if (run_settings.multi_volume)
        buffer_fatal("%s", _("Cannot use multi-volume compressed archives"));
    if (run_settings.verify)
        buffer_fatal("%s", _("Cannot verify compressed archives"));
    if (mode == open_for_update)
        buffer_fatal("%s", _("Cannot update compressed archives"));
}

// The first read found a compressed stream: from here on the archive is
// read through its decompressor, as if its option had been given.
void read_through_detected_filter(archive_open_mode mode)
{
    buffer_state &b = archive_buffer;
    const char *program = detected.compressor;
    detected.compressor = nullptr;
    refuse_compression(mode);
    b.compress_program = program;
    codec_kind kind;
    if (archive_codec_built_in(&kind)) {
        // What was read ahead of the record, and what a pipe's read-ahead
        // holds beyond it, is the start of the compressed stream.
        archive_codec_start(kind, false, block_bytes(b.record_area), detected.prefix_size);
        b.read_full_records = true;
        b.cursor = b.record_stop = b.record_area;
        b.record_block_no = 0;
        b.record_read_count = 0;
        b.at_end = false;
        cursor_block();
        check_short_first_record();
        return;
    }
    if (!compressor_can_run(program)) {
        if (errno == ENOENT)
            buffer_fatal(_("Cannot run %s to decompress this archive: not found"), program);
        error(0, errno, _("Cannot run %s to decompress this archive"), program);
        buffer_exit_unrecoverable();
    }
    int archive = b.archive_handle;
    // What was read ahead of the record goes to the child with the rest.
    start_read_filter_on(archive, block_bytes(b.record_area), detected.prefix_size);
    buffer_stop_read_ahead();
    // The child reads the archive now; our copy of it goes.
    if (handle_is_remote(archive))
        remote_forget(archive - REMOTE_HANDLE_BIAS);
    else if (!b.handle_is_standard_stream)
        close(archive);
    b.handle_is_standard_stream = false;
    if (fstat(b.archive_handle, &b.archive_status) != 0)
        std::memset(&b.archive_status, 0, sizeof b.archive_status);

    b.cursor = b.record_stop = b.record_area;
    b.record_block_no = 0;
    b.record_read_count = 0;
    b.at_end = false;
    start_read_ahead(b.archive_handle);
    cursor_block();
    check_short_first_record();
}

}  // namespace

void buffer_open(archive_open_mode mode)
{
    buffer_state &b = archive_buffer;
    const archiver_settings &s = run_settings;

    // Writes to a dead reader must come back as errors, so that a failed
    // compressor or consumer is reported instead of killing us silently.
    signal(SIGPIPE, SIG_IGN);

    b.listing_stream = s.to_stdout ? stderr : stdout;
    if (s.record_size == 0)
        buffer_fatal("%s", _("Invalid value for record_size"));
    if (s.archive_names.empty())
        buffer_fatal("%s", _("No archive name given"));

    if (archive_buffer_hooks.forget_current_member)
        archive_buffer_hooks.forget_current_member();
    std::free(b.multivol_member_name);
    b.multivol_member_name = nullptr;
    if (archive_buffer_hooks.forget_continuation)
        archive_buffer_hooks.forget_continuation();

    if (s.multi_volume && s.verify)
        buffer_fatal("%s", _("Cannot verify multi-volume archives"));
    allocate_record();

    b.cursor = b.record_area;
    b.record_stop = full_record_stop();
    b.record_block_no = 0;
    b.volume_start_block = 0;
    b.buffer_direction = mode == open_for_writing ? DIRECTION_WRITING : DIRECTION_READING;
    b.open_mode = mode;
    b.at_end = false;
    b.start_writing_flag = false;
    b.write_start_block = nullptr;
    b.echo_records_to_stdout = false;
    b.archive_is_dev_null = false;
    b.identity = archive_identity{};
    b.read_error_count = 0;
    b.bytes_written_volume = 0;
    b.record_write_pending = false;
    b.handle_is_standard_stream = false;
    b.archive_name = current_archive_name();
    b.compress_program = s.compress_program;
    b.read_full_records = s.read_full_records;

    buffer_stop_read_ahead();
    detected.compressor = nullptr;

    refuse_terminal_archive(mode);
    // Creation locks when it knows whether it writes in place.
    if (mode != open_for_writing && archive_lock_for(mode))
        finish_interrupted_change(mode);
    bool option_checked = compression_option_checked(mode);
    codec_kind kind;
    if (option_checked) {
        refuse_compression(mode);
        open_plain_archive(mode);
    } else if (b.compress_program != nullptr && mode == open_for_writing &&
               archive_codec_built_in(&kind)) {
        refuse_compression(mode);
        open_plain_archive(mode);
        archive_codec_start(kind, true, nullptr, 0);
    } else if (b.compress_program != nullptr) {
        refuse_compression(mode);
        if (mode == open_for_writing) {
            if (std::strcmp(current_archive_name(), "-") == 0)
                b.listing_stream = stderr;
            start_write_filter(block_bytes(b.record_area));
        } else {
            start_read_filter(block_bytes(b.record_area));
        }
        if (fstat(b.archive_handle, &b.archive_status) != 0)
            std::memset(&b.archive_status, 0, sizeof b.archive_status);
    } else {
        open_plain_archive(mode);
    }
    b.is_open = true;

    if (mode == open_for_writing) {
        b.record_write_count = 0;
        if (s.volume_label != nullptr)
            write_volume_label();
        return;
    }
    if (mode == open_for_update)
        b.record_write_count = 0;
    b.record_read_count = 0;
    b.record_stop = b.record_area;
    start_read_ahead(b.archive_handle);
    int checkpoints_before = b.checkpoint_count;
    b.first_read_probe = option_checked                  ? stream_for_compression_option
                         : b.compress_program == nullptr ? stream_is_compressed
                                                         : nullptr;
    cursor_block();
    b.first_read_probe = nullptr;
    if (detected.compressor != nullptr) {
        b.checkpoint_count = checkpoints_before;
        read_through_detected_filter(mode);
    } else {
        check_short_first_record();
    }
    if (s.volume_label != nullptr)
        check_volume_label();
}

bool buffer_close()
{
    buffer_state &b = archive_buffer;
    if (!b.is_open)
        return true;
    int status_before = run_failures.exit_status;
    buffer_finish_records();
    // An append becomes part of the archive here, all at once.
    if (!append_finish())
        raise_exit_status(2);
    if (run_settings.verify && archive_buffer_hooks.verify_written_archive)
        archive_buffer_hooks.verify_written_archive();
    bool sound = run_failures.exit_status == status_before;
    // A late write error (a network file system's) shows only at close: an
    // archive written to is then not safe to keep counting on.
    bool written = b.record_write_count > 0 || b.buffer_direction == DIRECTION_WRITING;
    bool closed = true;
    if (handle_is_remote(b.archive_handle))
        closed = remote_close(b.archive_handle - REMOTE_HANDLE_BIAS) == 0;
    else if (!b.handle_is_standard_stream && b.archive_handle >= 0)
        closed = close(b.archive_handle) == 0;
    if (!closed && written)
        close_error(current_archive_name());
    else if (!closed)
        close_warning(current_archive_name());
    b.archive_handle = -1;
    buffer_stop_read_ahead();
    int status_before_child = run_failures.exit_status;
    wait_for_filter_child();
    sound = sound && closed && run_failures.exit_status == status_before_child;
    // A new archive takes the old one's name only when all of it is there;
    // when it does not, an old one moved aside for a backup comes back.
    if (replace_pending()) {
        // The old archive's bytes never change, so a reader of it (perhaps
        // the very run that feeds this one its names) is waited for only
        // now, and the lock is held only for the rename.  A move of the old
        // archive's members that a stopped run left must not be played
        // over the new one.
        if (sound)
            replace_lock_old_archive();
        const char *name = current_archive_name();
        if (sound && shift_journal_exists(name) && !shift_finish_interrupted(name))
            sound = false;
        bool replaced = replace_finish(sound);
        if (replaced)
            disarm_archive_backup_return();
        if (!replaced)
            undo_backup(b.listing_stream);
        sound = replaced && sound;
    }

    if (archive_buffer_hooks.forget_current_member)
        archive_buffer_hooks.forget_current_member();
    if (archive_buffer_hooks.forget_continuation)
        archive_buffer_hooks.forget_continuation();
    buffer_release();
    b.is_open = false;
    return sound;
}

void buffer_reset_for_tests()
{
    buffer_state &b = archive_buffer;
    buffer_release();
    b = buffer_state{};
    archive_buffer_hooks = buffer_hooks{};
    detected = detection_state{};
    multivol_reset_for_tests();
    header_reset_warnings();
    archive_replace_reset_for_tests();
}
