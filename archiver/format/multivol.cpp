#include "archiver/format/multivol.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/extended.h"
#include "archiver/format/layout.h"
#include "archiver/format/overwrite.h"
#include "archiver/format/prompt.h"
#include "archiver/format/remote.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

// The member that was passing through the buffer at the end of the last
// complete record: the one a continuation header speaks of.
struct continued_member {
    bool present = false;
    std::string name;
    std::uint64_t total = 0;
    std::uint64_t remaining = 0;
};

// The volume changes' state, one for the run.
struct volume_state {
    // Which of the -f names is in use: advanced at each volume change.
    std::size_t name_index = 0;
    // Every -f name has been used once: from now on each change asks.
    bool names_exhausted = false;
    // The -f names once the user replaced one ("n NAME" at the prompt):
    // the settings' list with the replies in their slots, pointing into
    // replied_names, whose strings never move.  Empty until then.
    std::vector<const char *> names;
    std::deque<std::string> replied_names;
    continued_member continued;
    // The archive was read from standard input: replies come from the terminal.
    bool archive_on_stdin = false;
    // The working directory at start-up. Volume names (from -f or a reply),
    // the volume script and the volume-number file were all given there,
    // and a -C met since must not move them.
    int start_dir_fd = -1;
};

volume_state volume;

const std::vector<const char *> &archive_names()
{
    return volume.names.empty() ? run_settings.archive_names : volume.names;
}

bool is_writing_operation()
{
    switch (run_settings.operation) {
    case op_compare:
    case op_extract:
    case op_list: return false;
    default: return true;
    }
}

void warn_incomplete()
{
    if (is_writing_operation())
        error(0, 0, "%s", _("WARNING: Archive is incomplete"));
}

// The continued-member state from the buffer's bookkeeping.
void remember_continuation()
{
    const buffer_state &b = archive_buffer;
    if (b.multivol_member_name == nullptr) {
        volume.continued = continued_member{};
        return;
    }
    const char *name = b.multivol_member_name;
    while (*name == '/')
        ++name;
    volume.continued.present = true;
    volume.continued.name = name;
    volume.continued.total = b.multivol_member_total;
    volume.continued.remaining = b.multivol_member_remaining;
}

void forget_continuation()
{
    volume.continued = continued_member{};
}

void remember_start_dir()
{
    if (volume.start_dir_fd < 0)
        volume.start_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Moves into the start-up directory; returns a descriptor of the directory
// left, for leave_start_dir, or -1 when there was nothing to move to.
int enter_start_dir()
{
    if (volume.start_dir_fd < 0)
        return -1;
    int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0)
        return -1;
    if (fchdir(volume.start_dir_fd) != 0) {
        close(here);
        return -1;
    }
    return here;
}

void leave_start_dir(int here)
{
    if (here < 0)
        return;
    if (fchdir(here) != 0)
        chdir_fatal(".");
    close(here);
}

void run_info_script()
{
    if (run_settings.volno_file != nullptr)
        volume_number_save();
    std::fflush(stdout);
    std::fflush(stderr);
    int left = enter_start_dir();
    int status = std::system(run_settings.info_script);
    leave_start_dir(left);
    if (status != 0)
        buffer_fatal(_("`%s' command failed"), run_settings.info_script);
}

void run_interactive_shell()
{
    const char *shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0')
        shell = "/bin/sh";
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork_or_die();
    if (child == 0) {
        execlp(shell, "-sh", "-i", static_cast<char *>(nullptr));
        // The child must not run the parent's exit work (pending
        // extraction work, the volume-number file): it only reports.
        int saved = errno;
        error(0, saved, _("%s: Cannot %s"), quote_colon(shell), _("exec"));
        _exit(2);
    }
    int status = 0;
    while (waitpid(child, &status, 0) != child) {
        if (errno != EINTR) {
            waitpid_error(shell);
            break;
        }
    }
}

// Sets the current -f slot to the name the user gave.
void replace_current_name(const char *text)
{
    // The slot points into replied_names, whose strings never move.
    volume.replied_names.emplace_back(text);
    if (volume.names.empty())
        volume.names = run_settings.archive_names;
    std::size_t index = volume.name_index;
    if (index >= volume.names.size())
        index = 0;
    volume.names[index] = volume.replied_names.back().c_str();
}

// Asks until the user says the volume is ready.
void ask_for_volume()
{
    for (;;) {
        clear_progress_line();
        std::fputc(7, stderr);
        std::fprintf(stderr, _("Prepare volume #%d for %s and hit return: "),
                     archive_buffer.volume_number, quote_locale(current_archive_name()));
        std::fflush(stderr);
        char reply[80];
        FILE *replies = prompt_reply_stream(volume.archive_on_stdin);
        if (std::fgets(reply, sizeof reply, replies) == nullptr) {
            error(0, 0, "%s", _("EOF where user reply was expected"));
            warn_incomplete();
            buffer_exit_unrecoverable();
        }
        // A line longer than the reply buffer must not count as several.
        if (std::strchr(reply, '\n') == nullptr) {
            int c;
            while ((c = std::fgetc(replies)) != EOF && c != '\n') {
            }
        }
        switch (reply[0]) {
        case '\n':
        case 'y':
        case 'Y': return;
        case 'n': {
            char *name = reply + 1;
            while (*name == ' ' || *name == '\t')
                ++name;
            char *end = std::strchr(name, '\n');
            if (end != nullptr)
                *end = '\0';
            if (*name != '\0')
                replace_current_name(name);
            break;
        }
        case 'q':
            error(0, 0, "%s", _("No new volume; exiting.\n"));
            warn_incomplete();
            buffer_exit_unrecoverable();
        case '!': run_interactive_shell(); break;
        case '?':
            std::fputs(
                _(" n [name]   Give a new file name for the next (and subsequent) volume(s)\n"
                  " q          Abort stowa\n"
                  " !          Spawn a subshell\n"
                  " ?          Print this list\n"),
                stderr);
            break;
        default: break;
        }
    }
}

void prepare_volume()
{
    if (run_settings.info_script != nullptr)
        run_info_script();
    else
        ask_for_volume();
}

// Opens the current name for the mode; -1 with errno on failure.
int open_volume(archive_open_mode mode, bool *backed_up)
{
    const char *name = current_archive_name();
    *backed_up = false;
    if (archive_is_remote(name))
        return remote_open(name, remote_open_flags(mode), REMOTE_HANDLE_BIAS,
                           run_settings.rsh_command);
    int at = volume.start_dir_fd >= 0 ? volume.start_dir_fd : AT_FDCWD;
    if (run_settings.verify)
        return openat(at, name, O_RDWR | O_CREAT, 0666);
    switch (mode) {
    case open_for_reading: return openat(at, name, O_RDONLY);
    case open_for_writing:
        if (run_settings.backup) {
            int left = enter_start_dir();
            bool saved = backup_before_overwrite(name, true, archive_buffer.listing_stream);
            leave_start_dir(left);
            if (!saved)
                buffer_exit_unrecoverable();
            *backed_up = true;
        }
        return openat(at, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    case open_for_update: break;
    }
    return openat(at, name, O_RDWR | O_CREAT, 0666);
}

// In the extended format, which writes no base-256 numbers, a number its
// field cannot hold goes into `records` under `key`, and the field holds 0.
void encode_continuation_number(std::uint64_t value, char *field, std::size_t width,
                                const char *key, std::string *records)
{
    if (run_settings.write_format == fmt_extended && value > octal_limit(width)) {
        append_extended_record(records, key, std::to_string(value));
        value = 0;
    }
    encode_off(static_cast<std::int64_t>(value), field, width);
}

// A cleared header block appended to *blocks; returns it.
header_block *add_header_block(std::string *blocks)
{
    blocks->append(BLOCK_SIZE, '\0');
    return reinterpret_cast<header_block *>(blocks->data() + blocks->size() - BLOCK_SIZE);
}

void finish_header_block(std::string *blocks)
{
    write_header_checksum(block_at(blocks->data() + blocks->size() - BLOCK_SIZE));
}

// The headers that open a new volume, in whole blocks: the label, then for
// a member that continues here an extended header when it carries
// something, and the continuation header. Under the extended format the
// extended header carries the member's whole name when the name field
// cannot, so that the reader checks the volume against all of it.
std::string volume_headers()
{
    std::string blocks;
    if (run_settings.volume_label != nullptr) {
        header_block *label = add_header_block(&blocks);
        snprintf(label->name, NAME_SIZE, "%s Volume %d", run_settings.volume_label,
                 archive_buffer.run_volume_number);
        label->typeflag = TYPE_VOLUME_LABEL;
        ENCODE_FIELD(encode_time, run_settings.start_time.tv_sec, label->mtime);
        finish_header_block(&blocks);
    }
    const continued_member &continued = volume.continued;
    if (!continued.present)
        return blocks;
    header_block member{};
    // Names longer than the field are cut; without an extended header the
    // reader compares the same bytes.
    std::memcpy(member.name, continued.name.data(),
                std::min(continued.name.size(), static_cast<std::size_t>(NAME_SIZE)));
    member.typeflag = TYPE_CONTINUED;
    std::string records;
    if (run_settings.write_format == fmt_extended && continued.name.size() >= NAME_SIZE)
        append_extended_record(&records, "path", continued.name);
    encode_continuation_number(continued.remaining, member.size, sizeof member.size, "size",
                               &records);
    encode_continuation_number(continued.total - continued.remaining, member.legacy.volume_offset,
                               sizeof member.legacy.volume_offset, VOLUME_OFFSET_KEY, &records);
    if (!records.empty()) {
        header_block *x = add_header_block(&blocks);
        std::memcpy(x->name, EXTENDED_HEADER_NAME, sizeof EXTENDED_HEADER_NAME - 1);
        ENCODE_FIELD(encode_mode, 0644, x->mode);
        ENCODE_FIELD(encode_uid, 0, x->uid);
        ENCODE_FIELD(encode_gid, 0, x->gid);
        ENCODE_FIELD(encode_off, static_cast<std::int64_t>(records.size()), x->size);
        ENCODE_FIELD(encode_time, 0, x->mtime);
        x->typeflag = TYPE_EXTENDED;
        std::memcpy(x->magic, MAGIC_POSIX, sizeof x->magic);
        std::memcpy(x->version, VERSION_POSIX, sizeof x->version);
        finish_header_block(&blocks);
        blocks += records;
        blocks.append(static_cast<std::size_t>(-records.size() % BLOCK_SIZE), '\0');
    }
    *add_header_block(&blocks) = member;
    finish_header_block(&blocks);
    return blocks;
}

// The member whose data holds block `target` of the current record, found
// by walking the headers from the member passing at the record's start.
// Only plain members are walked; false when the record holds anything else
// before the target (the caller then writes no continuation header).
bool owner_of_block(std::size_t target, const continued_member &start, continued_member *owner)
{
    archive_block *record = archive_buffer.record_area;
    std::size_t pos = 0;
    if (start.present) {
        std::size_t blocks = static_cast<std::size_t>((start.remaining + BLOCK_SIZE - 1) /
                                                      BLOCK_SIZE);
        if (target < blocks) {
            *owner = start;
            owner->remaining -= target * BLOCK_SIZE;
            return true;
        }
        pos = blocks;
    }
    while (pos <= target) {
        archive_block *block = block_after(record, static_cast<std::ptrdiff_t>(pos));
        if (bytes_are_zero(block->buffer, BLOCK_SIZE)) {
            *owner = continued_member{};
            return true;
        }
        // A size past the largest file cannot be walked over (nor rounded
        // up to whole blocks).
        std::uint64_t size = 0;
        if (!decode_number(block->header.size, sizeof block->header.size, nullptr, 0, INT64_MAX,
                           &size))
            return false;
        std::uint64_t data_blocks = 0;
        switch (block->header.typeflag) {
        case TYPE_OLD_REGULAR:
        case TYPE_REGULAR:
        case TYPE_CONTIGUOUS: data_blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE; break;
        case TYPE_HARD_LINK:
        case TYPE_SYMLINK:
        case TYPE_CHAR_DEVICE:
        case TYPE_BLOCK_DEVICE:
        case TYPE_DIRECTORY:
        case TYPE_FIFO: break;
        default: return false;  // long names, sparse maps, manifests: not walked
        }
        // A name split into a prefix is not the whole name: not walked.
        if (std::memcmp(block->header.magic, "ustar", 6) == 0 &&
            block->header.posix.prefix[0] != '\0')
            return false;
        if (target <= pos) {
            *owner = continued_member{};  // the target is this header
            return true;
        }
        if (target < pos + 1 + data_blocks) {
            std::size_t into = target - pos - 1;
            owner->present = true;
            owner->name = field_text(block->header.name, NAME_SIZE);
            while (!owner->name.empty() && owner->name[0] == '/')
                owner->name.erase(0, 1);
            owner->total = size;
            owner->remaining = size - into * BLOCK_SIZE;
            return true;
        }
        pos += 1 + static_cast<std::size_t>(data_blocks);
    }
    *owner = continued_member{};
    return true;
}

// The record did not fit on the volume: it goes to the next one behind the
// volume headers; what the headers push out of it leads the next record.
void write_on_next_volume()
{
    buffer_state &b = archive_buffer;
    const std::uint32_t record_size = run_settings.record_size;
    if (run_settings.totals)
        b.bytes_written_total += b.bytes_written_volume;
    b.bytes_written_volume = 0;

    next_volume(open_for_writing);

    // The headers and the record go out in whole records; what is left
    // over, always less than a record, leads the next one.
    const std::ptrdiff_t blocking = run_settings.blocking_factor;
    std::string out = volume_headers();
    out.append(block_bytes(b.record_area), record_size);
    archive_block *next = block_at(out.data());
    std::ptrdiff_t left = static_cast<std::ptrdiff_t>(out.size() / BLOCK_SIZE);
    do {
        ssize_t count = b.archive_is_dev_null
                            ? static_cast<ssize_t>(record_size)
                            : write_record_to(b.archive_handle, next, record_size);
        if (count != static_cast<ssize_t>(record_size)) {
            short_write_error(current_archive_name(), count, record_size);
            buffer_exit_unrecoverable();
        }
        ++b.record_write_count;
        b.bytes_written_volume += static_cast<double>(count);
        next = block_after(next, blocking);
        left -= blocking;
    } while (left >= blocking);
    // The next record starts with the blocks left over: a member still
    // passing through continues at their first byte, unless it began
    // inside them; when the bookkeeping cannot tell, the record is walked.
    const continued_member at_record_start = volume.continued;
    remember_continuation();
    std::uint64_t carried = static_cast<std::uint64_t>(left) * BLOCK_SIZE;
    if (left > 0) {
        const continued_member &c = volume.continued;
        if (c.present && c.remaining + carried <= c.total) {
            volume.continued.remaining += carried;
        } else {
            continued_member owner;
            if (!owner_of_block(static_cast<std::size_t>(blocking - left), at_record_start, &owner))
                owner = continued_member{};
            volume.continued = owner;
        }
        std::memmove(b.record_area, next, static_cast<std::size_t>(left) * BLOCK_SIZE);
    }
    b.cursor = block_after(b.record_area, left);
}

// Rejects the volume: the same number is asked for again.
bool reject_volume()
{
    --archive_buffer.volume_number;
    --archive_buffer.run_volume_number;
    return false;
}

// Checks the headers at the start of a new volume just read, and passes
// over them.  False when the volume is not the one wanted.
// With records of one block the continuation header has a record of its
// own: the block after `block`, reading the next record when needed; null
// when the volume ends there.
archive_block *following_block(archive_block *block)
{
    buffer_state &b = archive_buffer;
    block = block_after(block, 1);
    if (block < b.record_stop)
        return block;
    b.record_block_no += static_cast<std::uint64_t>(run_settings.blocking_factor);
    ssize_t count = read_record_retrying(block_bytes(b.record_area), run_settings.record_size);
    if (count != static_cast<ssize_t>(run_settings.record_size))
        return nullptr;
    ++b.record_read_count;
    return b.record_area;
}

// What an extended header in front of a continuation header carries.
struct continuation_values {
    bool path_given = false;
    std::string path;
    bool size_given = false;
    std::uint64_t size = 0;
    bool offset_given = false;
    std::uint64_t offset = 0;
};

// Reads the "x" header at *block and its data, leaving *block at the block
// after them (null when the volume ends there) and the values it carries in
// *values. A malformed one is reported and its values are not used.
void read_continuation_extended(archive_block **block, continuation_values *values)
{
    std::uint64_t size = 0;
    bool size_ok = decode_number((*block)->header.size, sizeof(*block)->header.size, nullptr, 0,
                                 EXTENDED_HEADER_MAX, &size);
    std::string data;
    for (std::uint64_t left = size_ok ? size : 0; left > 0 && *block != nullptr;) {
        *block = following_block(*block);
        if (*block == nullptr)
            break;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, BLOCK_SIZE));
        data.append((*block)->buffer, take);
        left -= take;
    }
    if (*block != nullptr)
        *block = following_block(*block);
    std::vector<extended_record> records;
    if (!size_ok || data.size() != size ||
        parse_extended_records(data.data(), data.size(), &records) != ext_ok) {
        error(0, 0, "%s", _("Malformed extended header"));
        raise_exit_status(2);
        return;
    }
    for (const extended_record &record : records) {
        if (record.key == "path") {
            values->path_given = true;
            values->path.assign(record.value);
        } else if (record.key == "size")
            values->size_given = parse_extended_number(record.value, UINT64_MAX, &values->size);
        else if (record.key == VOLUME_OFFSET_KEY)
            values->offset_given = parse_extended_number(record.value, UINT64_MAX, &values->offset);
    }
}

bool accept_volume_headers()
{
    buffer_state &b = archive_buffer;
    b.volume_start_block = b.record_block_no;
    archive_block *block = b.record_area;
    if (block->header.typeflag == TYPE_VOLUME_LABEL) {
        std::string name = field_text(block->header.name, NAME_SIZE);
        if (run_settings.volume_label != nullptr && !label_matches(block)) {
            error(0, 0, _("Volume %s does not match %s"), quote_locale_n(0, name.c_str()),
                  quote_locale_n(1, run_settings.volume_label));
            return reject_volume();
        }
        if (run_settings.verbose) {
            clear_progress_line();
            std::fprintf(b.listing_stream, _("Reading %s\n"), quote_locale(name.c_str()));
            std::fflush(b.listing_stream);
        }
        block = following_block(block);
        if (block == nullptr && !volume.continued.present) {
            // Nothing but the label on this volume.
            b.cursor = b.record_stop;
            return true;
        }
    } else if (run_settings.volume_label != nullptr) {
        error(0, 0, "%s", _("WARNING: No volume header"));
    }

    continuation_values carried;
    if (volume.continued.present && block != nullptr && block->header.typeflag == TYPE_EXTENDED)
        read_continuation_extended(&block, &carried);
    if (volume.continued.present) {
        // A name carried whole is checked whole; the field alone holds the
        // first bytes of a longer one.
        bool same_name = carried.path_given
                             ? carried.path == volume.continued.name
                             : block != nullptr && field_text(block->header.name, NAME_SIZE) ==
                                                       volume.continued.name.substr(0, NAME_SIZE);
        if (block == nullptr || block->header.typeflag != TYPE_CONTINUED || !same_name) {
            error(0, 0, _("%s is not continued on this volume"),
                  quote_locale(volume.continued.name.c_str()));
            return reject_volume();
        }
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        bool size_ok = decode_number(block->header.size, sizeof block->header.size, nullptr, 0,
                                     UINT64_MAX, &size);
        bool offset_ok = decode_number(block->header.legacy.volume_offset,
                                       sizeof block->header.legacy.volume_offset, nullptr, 0,
                                       UINT64_MAX, &offset);
        if (carried.size_given) {
            size = carried.size;
            size_ok = true;
        }
        if (carried.offset_given) {
            offset = carried.offset;
            offset_ok = true;
        }
        // Both numbers come from the volume: compared without a sum that
        // could wrap round to the right total.
        const std::uint64_t total = volume.continued.total;
        if (!size_ok || !offset_ok || size > total || offset != total - size) {
            char total_text[32], size_text[32], offset_text[32];
            snprintf(total_text, sizeof total_text, "%llu", static_cast<unsigned long long>(total));
            snprintf(size_text, sizeof size_text, "%llu", static_cast<unsigned long long>(size));
            snprintf(offset_text, sizeof offset_text, "%llu",
                     static_cast<unsigned long long>(offset));
            error(0, 0, _("%s is the wrong size (%s != %s + %s)"),
                  quote_locale(volume.continued.name.c_str()), total_text, size_text, offset_text);
            return reject_volume();
        }
        if (offset != volume.continued.total - volume.continued.remaining) {
            error(0, 0, "%s", _("This volume is out of sequence"));
            return reject_volume();
        }
        block = following_block(block);
        if (block == nullptr) {
            b.cursor = b.record_stop;
            return true;
        }
    }
    b.cursor = block;
    return true;
}

// The buffer's end of a volume while reading: change, read, check, and ask
// again for a volume that is not the right one.
bool change_volume_for_reading(archive_open_mode)
{
    archive_open_mode mode = open_for_reading;
    switch (run_settings.operation) {
    case op_append:
    case op_catenate:
    case op_update: mode = open_for_update; break;
    default: break;
    }
    return next_volume(mode);
}

}  // namespace

bool label_matches(const archive_block *block)
{
    const char *name = block->header.name;
    if (std::memchr(name, '\0', NAME_SIZE) == nullptr)
        return false;
    const char *label = run_settings.volume_label;
    locale_needed();
    if (fnmatch(label, name, 0) == 0)
        return true;
    if (!run_settings.multi_volume)
        return false;
    std::string pattern = std::string(label) + " Volume [1-9]*";
    return fnmatch(pattern.c_str(), name, 0) == 0;
}

// Asks for and opens the next volume: the next -f name unless `ask`.
static void open_next_volume(archive_open_mode mode, bool ask);

bool next_volume(archive_open_mode mode)
{
    buffer_state &b = archive_buffer;
    const archiver_settings &s = run_settings;

    // The reply stream is opened when a reply is first needed, so that a
    // volume read from standard input needs no terminal until then.
    if (b.archive_handle == 0)
        volume.archive_on_stdin = true;
    if (s.verify && archive_buffer_hooks.verify_written_archive)
        archive_buffer_hooks.verify_written_archive();
    if (b.archive_handle >= 0 && std::strcmp(current_archive_name(), "-") != 0) {
        int closed = handle_is_remote(b.archive_handle)
                         ? remote_close(b.archive_handle - REMOTE_HANDLE_BIAS)
                         : close(b.archive_handle);
        // A volume that was written to and does not close may not hold
        // what was written: that is an error.
        if (closed != 0 && mode == open_for_reading)
            close_warning(current_archive_name());
        else if (closed != 0)
            close_error(current_archive_name());
    }
    b.archive_handle = -1;

    if (archive_buffer.volume_number == INT_MAX)
        buffer_fatal("%s", _("Volume number overflow"));
    ++archive_buffer.volume_number;
    ++archive_buffer.run_volume_number;

    if (++volume.name_index >= archive_names().size()) {
        volume.name_index = 0;
        volume.names_exhausted = true;
    }

    open_next_volume(mode, volume.names_exhausted);
    return true;
}

static void open_next_volume(archive_open_mode mode, bool ask)
{
    buffer_state &b = archive_buffer;
    const archiver_settings &s = run_settings;
    for (;;) {
        if (ask) {
            if (s.info_script == nullptr)
                prompt_reply_stream(volume.archive_on_stdin);
            prepare_volume();
        }
        if (std::strcmp(current_archive_name(), "-") == 0) {
            // Standard input or output served the first volume and cannot
            // be opened again; a file named "-" is never made instead.
            if (s.info_script != nullptr)
                buffer_fatal("%s", _("Standard input or output cannot be a later volume"));
            error(0, 0, "%s", _("Standard input or output cannot be a later volume"));
            ask = true;
            continue;
        }
        b.archive_name = current_archive_name();
        bool backed_up = false;
        int fd = open_volume(mode, &backed_up);
        if (fd >= 0 && handle_is_remote(fd)) {
            b.archive_handle = fd;
            std::memset(&b.archive_status, 0, sizeof b.archive_status);
            buffer_note_archive(-1, current_archive_name());
            return;
        }
        if (fd >= 0) {
            b.archive_handle = fd;
            if (fstat(fd, &b.archive_status) != 0)
                std::memset(&b.archive_status, 0, sizeof b.archive_status);
            buffer_note_archive(fd, current_archive_name());
            return;
        }
        int saved = errno;
        open_warning(current_archive_name());
        if (backed_up) {
            int left = enter_start_dir();
            undo_backup(archive_buffer.listing_stream);
            leave_start_dir(left);
        }
        errno = saved;
        ask = true;
    }
}

const char *current_archive_name()
{
    const std::vector<const char *> &names = archive_names();
    if (names.empty())
        return "-";
    std::size_t index = volume.name_index;
    return names[index < names.size() ? index : 0];
}

std::size_t volume_name_index()
{
    return volume.name_index;
}

void multivol_reset_for_tests()
{
    if (volume.start_dir_fd >= 0)
        close(volume.start_dir_fd);
    volume = volume_state{};
}

void multivol_setup()
{
    remember_start_dir();
}

void multivol_fill_hooks(buffer_hooks *hooks)
{
    hooks->remember_continuation = remember_continuation;
    hooks->forget_continuation = forget_continuation;
    hooks->next_volume = change_volume_for_reading;
    hooks->write_on_next_volume = write_on_next_volume;
    hooks->accept_volume_headers = accept_volume_headers;
}

void volume_number_load()
{
    remember_start_dir();
    const char *name = run_settings.volno_file;
    FILE *file = std::fopen(name, "r");
    if (file == nullptr) {
        if (errno != ENOENT)
            open_error(name);
        return;
    }
    long value = 0;
    int items = std::fscanf(file, "%ld", &value);
    if (std::ferror(file)) {
        read_error(name);
    } else if (items != 1 || value < 0 || value > INT_MAX) {
        std::fclose(file);
        buffer_fatal(_("%s: contains invalid volume number"), quote_colon(name));
    } else {
        archive_buffer.volume_number = static_cast<int>(value);
    }
    if (std::fclose(file) != 0)
        close_error(name);
}

void volume_number_save()
{
    const char *name = run_settings.volno_file;
    int left = enter_start_dir();
    FILE *file = std::fopen(name, "w");
    leave_start_dir(left);
    if (file == nullptr) {
        open_error(name);
        return;
    }
    std::fprintf(file, "%d\n", archive_buffer.volume_number);
    if (std::ferror(file))
        write_error(name);
    if (std::fclose(file) != 0)
        close_error(name);
}
