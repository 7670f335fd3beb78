#pragma once
// The record buffer: every byte of the archive passes through it.
//
// The medium is read and written only in whole records of
// run_settings.record_size bytes (blocking_factor blocks of 512 bytes).
// Operations never touch the archive descriptor: they take the block at the
// cursor with cursor_block(), fill or read it, and release it with
// advance_past(); the buffer exchanges records with the medium when the
// current one is used up.  One archive is open at a time; opening and
// closing it are archive_open.h's.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The 512-byte unit of the archive; its layout lives with the header format.
union archive_block;

// Remote handles are returned with this bias added, so that one int tells
// local descriptors and remote connections apart.
constexpr int REMOTE_HANDLE_BIAS = 1073741824;

enum archive_open_mode {
    open_for_reading,
    open_for_writing,
    open_for_update,  // starts as reading; turns to writing once
};

enum buffer_direction_kind {
    DIRECTION_READING,
    DIRECTION_WRITING,
};

// Device and inode of a local regular-file archive; device 0 means none.
struct archive_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Process-wide buffer state, written by the buffer, the filter and the
// volume change as the archive is opened, read, written and closed.  Block
// pointers stay valid only until the next record exchange.
struct buffer_state {
    char *memory = nullptr;                // owned; record_size (+1024 with -M)
    archive_block *record_area = nullptr;  // first block of the current record
    archive_block *record_stop = nullptr;  // one past the last valid block
    archive_block *cursor = nullptr;       // next block not yet used
    std::uint64_t record_block_no = 0;     // archive block number of record_area
    // Archive block number of the current volume's first block (0 on the
    // first volume): record_block_no minus it is the offset in the volume.
    std::uint64_t volume_start_block = 0;
    buffer_direction_kind buffer_direction = DIRECTION_READING;
    archive_open_mode open_mode = open_for_reading;
    bool is_open = false;
    bool at_end = false;  // a read returned nothing

    int archive_handle = -1;  // local fd, or remote + bias
    // Name of the archive open now (the current -f name), for messages.
    const char *archive_name = "-";
    // The compressor the records pass through: the option's, or the one
    // found at the start of an archive read without one; null: none.
    const char *compress_program = nullptr;
    // Short reads are completed into whole records: -B, and always for
    // standard input and a compressor's pipe, whose reads mean nothing.
    bool read_full_records = false;
    struct stat archive_status {};        // of the local archive after opening
    bool archive_is_dev_null = false;     // count records, write nothing
    archive_identity identity;            // see archive_identity
    bool echo_records_to_stdout = false;  // delete reading "-"

    bool start_writing_flag = false;             // switch to writing at next exchange
    archive_block *write_start_block = nullptr;  // where new output begins

    int read_error_count = 0;  // on the current record
    int checkpoint_count = 0;  // read and write share it
    std::uint64_t record_read_count = 0;
    std::uint64_t record_write_count = 0;
    double bytes_written_volume = 0;
    double bytes_written_total = 0;  // earlier volumes (with --totals)

    FILE *listing_stream = stdout;  // stderr when stdout carries data

    // Process id of the filter child in the parent; 0 when none runs (and
    // in the child itself).
    pid_t filter_child_pid = 0;
    // The filter child of this archive ended with a failure (reported);
    // what was read through it may have been cut short.
    bool filter_failed = false;
    // "Unexpected EOF in archive" was said: once a run, whatever reads on.
    bool end_reported = false;
    // Shown in prompts; loaded from and saved to the volume-number file,
    // advanced at each volume change.
    int volume_number = 1;
    // Written into the volume labels of this run ("LABEL Volume N").
    int run_volume_number = 1;

    // Multi-volume bookkeeping, kept only through buffer_track_member and
    // buffer_track_remaining (below) by whoever moves member data.
    char *multivol_member_name = nullptr;
    std::uint64_t multivol_member_total = 0;
    std::uint64_t multivol_member_remaining = 0;

    // Set when the switch from reading to writing happened on a record that
    // was read short: the rest of that record is filled before it is written.
    bool record_write_pending = false;
    // The descriptor is standard input or output ("-"), not opened here.
    bool handle_is_standard_stream = false;
    // This process is a compression child (see buffer_enter_child).
    bool running_in_child = false;
    // Cleared for the rest of the run once the kernel shows that it cannot
    // copy between the archive and a file at all.
    bool kernel_copy_usable = true;
    // Bytes the last read of a record brought, a trailing part of a block
    // included (which the record itself drops).
    std::size_t last_read_size = 0;
    // Called once on the bytes of the next record read, with their count,
    // which it may grow by reading more; true takes them out of the record
    // (they begin a compressed stream).  Set by the opening of an archive.
    bool (*first_read_probe)(char *area, ssize_t *count) = nullptr;
    // Waits for the filter process that the records go to or come from and
    // reports its end; set by whoever starts one, so that a fatal write
    // error can tell a dead filter first.
    void (*wait_for_filter)() = nullptr;
    // The built-in codec between the records and the archive, installed by
    // archive_codec_start (archive_codec.h) and null while none runs: the
    // record reader and writer go through these in place of the archive.
    struct codec_calls {
        ssize_t (*read)(char *where, std::size_t size) = nullptr;
        ssize_t (*write)(const char *record, std::size_t size) = nullptr;
        bool (*finish)() = nullptr;
        void (*release)() = nullptr;
    } codec;
    // Device and inode of the archive that a pending replacement takes the
    // place of (see archive_replace.h); device 0 means none.
    archive_identity replaced_identity;
    // Appending to a local regular file: the block where the new data
    // starts (over the old end marker) is held back until append_finish,
    // so that the old archive reads as it was until the append is whole.
    struct held_block {
        bool armed = false;     // an append to a local regular file is on
        bool captured = false;  // the block below has been taken
        int fd = -1;
        off_t offset = 0;  // where the held-back block goes
        char bytes[512] = {};
    } append_hold;
    // A pipe is read in pieces as large as it holds, so that a decompressor
    // or another writer is drained in a few calls; the records are then cut
    // from what arrived.  Only where records are reblocked anyway (-B, "-",
    // a filter), so that what a single read returns means nothing.
    struct read_ahead_state {
        int handle = -1;         // the pipe read ahead, or -1
        char *memory = nullptr;  // owned
        std::size_t capacity = 0;
        std::size_t start = 0;  // unread bytes are memory[start, end)
        std::size_t end = 0;
    } read_ahead;
};

extern buffer_state archive_buffer;

// Hooks installed by higher layers so that nothing here includes upward.
// Each may be null, in which case the step is skipped.
struct buffer_hooks {
    // Forget (and free) the current member name and link name.
    void (*forget_current_member)() = nullptr;
    // The verification pass, run at close with --verify.
    void (*verify_written_archive)() = nullptr;
    // Moves the pending-member state into the multi-volume continuation
    // state, after each full record written / before each record read.
    void (*remember_continuation)() = nullptr;
    // Reading: the volume ended; changes to the next one.  Returns true when
    // the record should be read again from the new volume.
    bool (*next_volume)(archive_open_mode mode) = nullptr;
    // Writing: the record did not fit on this volume (short write, a full
    // medium, or the tape length reached); changes volumes and writes the
    // record there with its volume headers.
    void (*write_on_next_volume)() = nullptr;
    // Reading: checks the volume headers of the record just read from a new
    // volume and places the cursor after them.  False rejects the volume:
    // next_volume is called again for the same volume number.
    bool (*accept_volume_headers)() = nullptr;
    // Frees the continued-member name (at open and close).
    void (*forget_continuation)() = nullptr;
    // Reads from the archive handle in place of the local read (remote
    // routing, or a test double); returns as read(2) does.
    ssize_t (*read_archive)(int handle, void *buffer, std::size_t size) = nullptr;
    // Called at every record read, written or passed over; the progress
    // display is installed here.
    void (*record_progress)() = nullptr;
    // Takes the progress line off the terminal; see clear_progress_line.
    void (*clear_progress)() = nullptr;
};

extern buffer_hooks archive_buffer_hooks;

// Called before anything other than a diagnostic (which takes care of
// itself) is written where the progress line may be shown: the totals,
// prompts, listing and verbose lines.  Each then starts on a clean line.
void clear_progress_line();

// Prints the formatted message and ends the run as unrecoverable.
[[noreturn]] void buffer_fatal(const char *format, ...)
    __attribute__((__format__(__printf__, 1, 2)));

// The open flags for a remote archive or volume opened for the mode:
// writing truncates, as for a local archive.
int remote_open_flags(archive_open_mode mode);

// The block at the cursor, exchanging a record when the current one is used
// up; null at the end of the archive (reading).
archive_block *cursor_block();

// Moves the cursor in whole blocks until it is beyond `block`.
// REQUIRES: block lies inside the current record (else the program stops).
void advance_past(archive_block *block);

// Bytes from `block` to the end of the valid part of the current record.
std::size_t room_after(archive_block *block);

// For writing member data at `block`: the bytes to fill there, at most
// `wanted`.  When that ends inside a block, the rest of that block is
// zeroed, so the member's last block goes out padded.
// REQUIRES: wanted > 0.
std::size_t data_room(archive_block *block, std::int64_t wanted);

// Passes `bytes` (a multiple of BLOCK_SIZE) of the archive from the
// cursor on, exactly as reading them would count them: record counts, block
// numbers, checkpoints and the end of the archive come out the same.  Whole
// records of a local regular file or block device read without a filter are
// passed by seeking instead of being read.  Returns false when the archive
// ended first.
bool skip_archive_bytes(std::uint64_t bytes);

// Archive block number of the cursor (record_block_no + offset in record).
std::uint64_t cursor_block_number();

// Writes the current record (writing) or reads the next (reading).
void exchange_record();

// Closing, the record side: writes the last record when writing, or reads a
// pipe to its end when reading, so that the writer on the other side
// finishes instead of being cut off.
void buffer_finish_records();

// Frees what the buffer holds for one archive: the record, the read-ahead
// memory, the member name tracked.
void buffer_release();

// Stops reading ahead on the archive handle (see read_ahead), freeing
// what was read ahead.
void buffer_stop_read_ahead();

// After reading hit the physical end in update mode: start writing at the
// start of the (empty) record.  Does nothing when at_end is not set.
void begin_writing_here();

// Update: the next exchange turns to writing, the current record written
// back with new output from `block` (in it) on.
void buffer_start_writing_at(archive_block *block);

// Records that the caller moved in the archive file itself, past the
// record area (deletion rewriting a file in place), counted as the buffer
// counts its own.  Written: one record written where it belongs, with its
// write checkpoint.  Moved: `count` records read from further on and
// written back, which also advances the block numbers.
void buffer_count_record_written();
void buffer_count_records_moved(std::uint64_t count);

// Verification: reads the archive again from its first record (the
// medium already rewound), and afterwards turns back to writing into an
// empty record.
void buffer_restart_reading();
void buffer_resume_writing();

// Deletion through a pipe: from here on the records go out rewritten, no
// more echoed as they were read.
void buffer_stop_echo();

// Two zero blocks at the cursor, and the rest of the record zeroed.
void write_end_marker();

// The --totals line on standard error.
void report_totals();

// The member-data protocol.  Whoever moves a member's data through the
// buffer (creating, extracting, comparing, listing or passing over it)
// names the member and its data size first, and the bytes still to come are
// set before each block, so that a volume change inside the data writes
// or checks the continuation of the right member.  Nothing is kept
// without -M.  The member-data stream below does all of that; these are
// for callers that pass a member in several parts.
// Names the member whose data passes from now on (a copy is kept) with
// `total` bytes of data, all of them still to come; null: none passes.
void buffer_track_member(const char *name, std::uint64_t total);
// The named member's data bytes not yet passed.
void buffer_track_remaining(std::uint64_t left);

// --- the member-data stream --------------------------------------------------
//
// A member's data is the blocks after its header, the last one padded.  It
// is read (or written) in pieces: each is what the current record holds of
// it at the cursor, and is consumed as it is handed out, its bytes staying
// valid until the next piece is asked for.
//
//     member_data_cursor data = member_data_begin(name, size, END_REPORTED);
//     member_data_piece piece;
//     while (member_data_next(&data, &piece)) use(piece.bytes, piece.size);
//     member_data_end();

// What the end of the archive met inside a member's data costs.
enum archive_end_policy {
    END_FATAL,      // the run ends: nothing after the member could be read
    END_REPORTED,   // exit status 2; the caller goes on with what it has
    END_TO_CALLER,  // not reported here: the caller tells it in its own words
};

// Tells that the archive ended inside a member, and ends the run or raises
// the exit status to 2 as `policy` says (END_TO_CALLER: nothing is done).
void report_archive_end(archive_end_policy policy);
// The same with END_FATAL, for callers that go on only when it returns.
[[noreturn]] void report_archive_end_fatal();

struct member_data_cursor {
    std::uint64_t remaining = 0;  // data bytes not yet passed
    archive_end_policy policy = END_FATAL;
    bool archive_ended = false;  // the archive ended first (reported)
};

struct member_data_piece {
    char *bytes = nullptr;  // at the buffer's cursor, valid until the next call
    std::size_t size = 0;   // data bytes, the padding of the last block left out
};

// Starts on `size` bytes of member data at the cursor, tracking them for
// volume changes under `name`; a null name leaves what the caller tracks.
member_data_cursor member_data_begin(const char *name, std::uint64_t size,
                                     archive_end_policy policy);

// Reading: the next piece of at most `most` data bytes; the blocks it
// covers are consumed whole (the rest of a partly used block is padding,
// as between the regions of a sparse member).  False when
// the data is all passed, or when the archive ended first: reported as the
// cursor's policy says, with archive_ended set (remaining is then what the
// archive did not hold; asking again reports the end again).
bool member_data_next(member_data_cursor *cursor, member_data_piece *piece,
                      std::size_t most = SIZE_MAX);

// Reading: passes over what is left of the data, by seeking where the
// archive allows it.
void member_data_skip(member_data_cursor *cursor);

// Reading: in-kernel copies of whole records of the data to `fd` (see
// buffer_copy_records_out); returns the bytes copied, taken off remaining.
std::uint64_t member_data_copy_out(member_data_cursor *cursor, int fd);

// Ends the member's data: no member is tracked any more.
void member_data_end();

// Writing, the twin: each piece is room for the next bytes of the member
// at the cursor, at most `most` of them; the rest of its last block is
// zeroed, so that it goes out padded.  False when nothing is left.  The
// piece is consumed only by member_output_take, once filled: a piece that
// could not be filled is left to the padding.
bool member_output_next(member_data_cursor *cursor, member_data_piece *piece,
                        std::size_t most = SIZE_MAX);
void member_output_take(member_data_cursor *cursor, const member_data_piece &piece);

// Writing: in-kernel copies of whole records from `fd` (see
// buffer_copy_records_in); returns the bytes copied, taken off remaining.
std::uint64_t member_output_copy_in(member_data_cursor *cursor, int fd);

// Writing after a failure: zero blocks in place of what is left of the
// member, so that it holds the size its header states.
void member_output_pad(member_data_cursor *cursor);

// Writing: the file gave only `filled` bytes of `piece` (it shrank since
// its size was taken): the rest of the piece is zeroed, and "NAME: File
// shrank by N bytes; padding with zeros" told, with exit status 2 unless
// read failures are ignored.  The piece must have been taken; the caller
// pads the rest (member_output_pad).
void member_output_shrank(member_data_cursor *cursor, const member_data_piece &piece,
                          std::size_t filled, const char *name);

// Writes zero blocks at the cursor in place of `remaining` bytes of the
// member's data (member_output_pad from the cursor).
void pad_member(std::int64_t remaining);

// Whether `status` is that of the archive open now (a local regular file),
// so that the archive is never archived into itself, truncated or removed.
bool archive_is_this_file(const struct stat &status);

// Writes one record of `size` bytes to a local descriptor: write_fully, and
// for a pipe or socket further attempts while each moves at least a byte.
// Returns the bytes written, or -1 with errno when nothing could be written.
ssize_t write_record_to(int fd, const archive_block *record, std::size_t size);

// Writes one record of the archive at its current position, as
// write_record_to does, except that when an append to a local regular
// file begins, the block where the new data starts is held back (see
// append_finish).  Returns the bytes written, or -1 with errno.
ssize_t append_write_record(int fd, const archive_block *record, std::size_t size,
                            std::size_t start_block);

// After the last record of an append: flushes what was written, writes the
// held-back block and flushes again.  Returns false after reporting a
// failure (the old archive still reads as it was).  Nothing to do: true.
bool append_finish();

// Records what the archive opened on `fd` under `name` is: the null device
// (nothing is written) and, for a regular file, its identity.
void buffer_note_archive(int fd, const char *name);
// The same from a status already taken of it.
void note_archive_status(const struct stat &status, const char *name);

// Reads up to `size` bytes of one record from the archive handle into
// `where`, reporting read errors and retrying them as the record reader
// does (fatal on the first record, or at the 12th error on one record).
// Returns the count read, 0 at end of file.
// Through a built-in codec (archive_codec.h) the bytes are decompressed.
ssize_t read_record_retrying(char *where, std::size_t size);
// The same from the archive itself, compressed or not.
ssize_t read_archive_retrying(char *where, std::size_t size);

// Marks this process as a compression child: diagnostics carry
// `program_name`, and fatal errors end the process with _exit(2), never
// running the parent's exit work.
void buffer_enter_child(const char *program_name);
bool buffer_in_child();

// Ends the run after a fatal error: exit_unrecoverable in the archiver,
// "Error is not recoverable: exiting now" and _exit(2) in a child.
[[noreturn]] void buffer_exit_unrecoverable();

// Member data of this size and more is worth moving with in-kernel copies
// (see buffer_copy_records_in); below it the set-up costs more than the
// copy through the record saves.
#ifndef STOWA_KERNEL_COPY_THRESHOLD
#define STOWA_KERNEL_COPY_THRESHOLD 65536
#endif
constexpr std::uint64_t KERNEL_COPY_THRESHOLD = STOWA_KERNEL_COPY_THRESHOLD;
// The most bytes one in-kernel copy call moves, so that the record count
// (and the progress line) advances inside a big member.
constexpr std::uint64_t KERNEL_COPY_PIECE = 64 * 1024 * 1024;

// In-kernel copies of whole records between the archive and a local file,
// past the record area, when the archive is a local regular file written or
// read without a filter, volume changes or a length limit.  Each copies up
// to `bytes` rounded down to whole records, at the file's current offset,
// and returns the bytes copied (a multiple of the record size; 0 when the
// cursor is not at a record boundary, the archive does not allow it, or
// the kernel refused).  The copied records count as records exchanged: -R
// block numbers, --totals and checkpoints stay as with read and write.  A
// copy that stopped short is taken back to a record boundary on both sides,
// so the caller simply goes on with the record buffer.
// _in: from fd into the archive at the cursor (creation); a full record in
// the buffer is written first.
std::uint64_t buffer_copy_records_in(int fd, std::uint64_t bytes);
// _out: from the archive after the used-up current record into fd
// (extraction); the next cursor_block() reads the record after them.
std::uint64_t buffer_copy_records_out(int fd, std::uint64_t bytes);

// Byte view of a block, and the block `count` blocks after `block`, for
// callers that walk a record by hand.
char *block_bytes(archive_block *block);
archive_block *block_after(archive_block *block, std::ptrdiff_t count);
archive_block *block_at(char *bytes);
