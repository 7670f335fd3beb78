#include "archiver/ops/sparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/extended.h"
#include "archiver/format/header_writer.h"
#include "archiver/ops/create.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/transform.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

sparse_region_map region_map;

namespace {

constexpr std::int64_t BLOCK = static_cast<std::int64_t>(BLOCK_SIZE);
constexpr std::int64_t OFF_MAX = INT64_MAX;
constexpr std::uint64_t SIZE_FIELD_MAX = 4294967295u;

// Reads are made in pieces of this many bytes while scanning.
constexpr size_t SCAN_CHUNK = 128 * BLOCK_SIZE;

void forget_map()
{
    region_map.regions.clear();
    region_map.regions.shrink_to_fit();
    region_map.full_size = 0;
    region_map.stored = 0;
}

// ---------------------------------------------------------------------------
// Scanning

// Feeds the bytes of [scan.offset, end) to the scan, reading them; stops
// early at the end of the file.  Returns false on a read failure, and sets
// at_eof when the file ended.
bool scan_by_reading(int fd, region_scan &scan, std::int64_t end, char *buffer, bool &at_eof)
{
    while (scan.offset < end) {
        std::int64_t span = std::min<std::int64_t>(end - scan.offset, SCAN_CHUNK);
        ssize_t got = pread_fully(fd, buffer, static_cast<size_t>(span),
                                  static_cast<off_t>(scan.offset));
        if (got < 0)
            return false;
        for (ssize_t at = 0; at < got; at += BLOCK) {
            std::uint32_t length = static_cast<std::uint32_t>(std::min<ssize_t>(got - at, BLOCK));
            region_scan_block(scan, region_map, length, bytes_are_zero(buffer + at, length));
        }
        if (got < span) {
            at_eof = true;
            return true;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Creation

bool ignore_failures()
{
    return run_settings.ignore_failed_read;
}

void report_soft_failure(const char *action, const char *name)
{
    if (ignore_failures())
        failure_warning(action, name);
    else
        failure_error(action, name);
}

// Whether an offset or real size goes in the extended header instead of
// its field: in the extended format, which writes no base-256 numbers,
// when the field cannot hold it.
bool carried_in_extended_header(std::int64_t value, size_t width)
{
    return run_settings.write_format == fmt_extended &&
           value > static_cast<std::int64_t>(octal_limit(width));
}

void encode_off_or_zero(std::int64_t value, char *field, size_t width)
{
    encode_off(carried_in_extended_header(value, width) ? 0 : value, field, width);
}

void encode_region(const sparse_region &region, sparse_entry &entry)
{
    encode_off_or_zero(region.offset, entry.sparse_offset, sizeof entry.sparse_offset);
    ENCODE_FIELD(encode_size, region.size, entry.sparse_length);
}

// The records of the sparse member about to be written for what its
// fields cannot hold (see SPARSE_REALSIZE_KEY).
std::string sparse_extended_records(long count)
{
    std::string records;
    if (carried_in_extended_header(region_map.full_size, sizeof(legacy_tail::full_size)))
        append_extended_record(&records, SPARSE_REALSIZE_KEY, std::to_string(region_map.full_size));
    bool offsets = false;
    long limit = std::min<long>(count, static_cast<long>(region_map.regions.size()));
    for (long i = 0; i < limit && !offsets; ++i)
        offsets = carried_in_extended_header(region_map.regions[static_cast<size_t>(i)].offset,
                                             sizeof(sparse_entry::sparse_offset));
    if (offsets) {
        std::string list;
        for (long i = 0; i < limit; ++i) {
            if (i > 0)
                list += ',';
            list += std::to_string(region_map.regions[static_cast<size_t>(i)].offset);
        }
        append_extended_record(&records, SPARSE_OFFSETS_KEY, list);
    }
    return records;
}

// Copies one region; false after a reported failure (remaining then counts
// what the caller pads).
bool copy_region(int fd, const sparse_region &region, std::int64_t &remaining,
                 std::int64_t stored_size, const char *name)
{
    if (lseek(fd, region.offset, SEEK_SET) < 0) {
        if (ignore_failures())
            seek_warning_to(name, static_cast<std::uint64_t>(region.offset));
        else
            seek_error_to(name, static_cast<std::uint64_t>(region.offset));
        return false;
    }
    member_data_cursor data;
    data.remaining = static_cast<std::uint64_t>(remaining);
    std::uint64_t left = region.size;
    member_data_piece piece;
    while (left > 0 && member_output_next(&data, &piece, left)) {
        ssize_t count = read_fully(fd, piece.bytes, piece.size);
        if (count < 0) {
            std::uint64_t offset = static_cast<std::uint64_t>(stored_size - remaining);
            std::uint32_t wanted = static_cast<std::uint32_t>(left);
            if (ignore_failures())
                read_warning_at(name, offset, wanted);
            else
                read_error_at(name, offset, wanted);
            return false;
        }
        member_output_take(&data, piece);
        remaining = static_cast<std::int64_t>(data.remaining);
        left -= piece.size;
        if (static_cast<size_t>(count) < piece.size) {
            // The file shrank since it was scanned: the blocks already taken
            // are zero-filled, the caller pads the rest.
            member_output_shrank(&data, piece, static_cast<size_t>(count), name);
            return false;
        }
    }
    return true;
}

}  // namespace

// The file is opened and scanned before anything is written, so that a
// file that cannot be read leaves nothing in the archive (not even a
// long-name record), and the data copied is that of the very file scanned.
bool add_sparse_file(const char *name, int origin, struct stat *status)
{
    if (!looks_sparse(*status) || archive_buffer.archive_is_dev_null)
        return false;

    int no_follow = run_settings.dereference ? 0 : O_NOFOLLOW;
    int fd = deep_open(AT_FDCWD, name, O_RDONLY | O_NOCTTY | O_CLOEXEC | no_follow);
    if (fd < 0) {
        if (origin == ORIGIN_DIRECTORY && errno == ENOENT)
            file_removed_warning(name);
        else
            report_soft_failure("open", name);
        return true;
    }
    long count = scan_sparse_file(fd);
    if (count < 0) {
        report_soft_failure("read", name);
        close(fd);
        forget_map();
        return true;
    }

    // The extended header is written as the header begins: what it carries
    // for the map, and the stored size, must be known first.
    std::int64_t file_size = status->st_size;
    member_being_written.extra_extended += sparse_extended_records(count);
    status->st_size = stored_size_of_map(count);
    archive_block *header = begin_member_header(name, status, {.type = TYPE_SPARSE, .fd = fd});
    status->st_size = file_size;
    store_region_map(header, count, status);
    header_finish(header);
    write_map_extension_blocks(count);

    std::int64_t remaining = status->st_size;
    buffer_track_member(member_being_written.stored_name.c_str(),
                        static_cast<std::uint64_t>(remaining));
    int outcome = copy_sparse_regions(fd, remaining, status->st_size, name);
    if (outcome != 0) {
        pad_member(remaining);
        buffer_track_member(nullptr, 0);
        close(fd);
        forget_map();
        return true;
    }
    buffer_track_member(nullptr, 0);
    finish_regular_member(name, fd, *status);
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// Extraction

const char *map_problem_text(map_problem problem)
{
    switch (problem) {
    case MAP_ENTRY_OK: break;
    case MAP_ENTRY_BAD_NUMBER: return _("a number in the map is unreadable");
    case MAP_ENTRY_PAST_END: return _("a region lies beyond the end of the file");
    case MAP_ENTRY_DISORDERED: return _("regions overlap or are out of order");
    case MAP_ENTRY_UNALIGNED: return _("a region before the last does not fill whole blocks");
    case MAP_ENTRY_TOO_MUCH_DATA:
    case MAP_ENTRY_TOO_LITTLE_DATA: return _("the regions do not match the stored data size");
    }
    return "";
}

// Decodes one entry; MAP_ENTRY_BAD_NUMBER when a field is not a number in
// its range (reported by the decoder).
// `values`, when not null, may give the offsets in place of the fields;
// `index` is the entry's place in the map.
map_problem decode_entry(const sparse_entry &entry, std::int64_t stored_size,
                         const sparse_map_values *values, size_t index)
{
    std::uint64_t offset, size;
    bool listed = values && values->offsets_given;
    if (listed) {
        if (index >= values->offsets.size())
            return MAP_ENTRY_BAD_NUMBER;
        offset = static_cast<std::uint64_t>(values->offsets[index]);
    } else if (!decode_number(entry.sparse_offset, sizeof entry.sparse_offset, "off_t", 0,
                              static_cast<std::uint64_t>(OFF_MAX), &offset)) {
        return MAP_ENTRY_BAD_NUMBER;
    }
    if (offset > static_cast<std::uint64_t>(OFF_MAX) ||
        !decode_number(entry.sparse_length, sizeof entry.sparse_length, "size_t", 0, SIZE_FIELD_MAX,
                       &size))
        return MAP_ENTRY_BAD_NUMBER;
    return map_entry_check(region_map, static_cast<std::int64_t>(offset),
                           static_cast<std::uint32_t>(size), stored_size);
}

// A header entry whose size is zero (or empty) ends the header's part of
// the map.
bool header_entry_ends_map(const sparse_entry &entry)
{
    std::uint64_t size;
    return decode_number(entry.sparse_length, sizeof entry.sparse_length, nullptr, 0,
                         SIZE_FIELD_MAX, &size) &&
           size == 0;
}

// Moves the file position of the member to `target` bytes into its file:
// by seeking, or by writing zeros where the descriptor cannot seek.
struct member_output {
    int fd;
    bool seek_holes;
    std::int64_t base;      // where the member's file starts on fd
    std::int64_t position;  // bytes into the member's file
    const char *name;
    bool reader_may_stop;  // EPIPE is the reader leaving, not a failure
};

// A short write on out: reported, unless it is the reader having left.
void report_short_write(const member_output &out, size_t written, size_t wanted)
{
    if (out.reader_may_stop && errno == EPIPE)
        return;
    short_write_error(out.name, written > 0 ? static_cast<std::int64_t>(written) : -1,
                      static_cast<std::uint32_t>(wanted));
}

bool write_zeros(member_output &out, std::int64_t count)
{
    static const char zeros[SCAN_CHUNK] = {};
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<std::int64_t>(count, sizeof zeros));
        size_t written = write_fully(out.fd, zeros, n);
        out.position += static_cast<std::int64_t>(written);
        if (written < n) {
            if (out.fd == STDOUT_FILENO)
                end_if_reader_gone(out.fd);
            report_short_write(out, written, n);
            return false;
        }
        count -= static_cast<std::int64_t>(n);
    }
    return true;
}

bool move_to(member_output &out, std::int64_t target)
{
    if (!out.seek_holes)
        return write_zeros(out, target - out.position);
    if (target > OFF_MAX - out.base) {
        errno = EOVERFLOW;
        seek_error_to(out.name, static_cast<std::uint64_t>(target));
        return false;
    }
    if (lseek(out.fd, out.base + target, SEEK_SET) < 0) {
        seek_error_to(out.name, static_cast<std::uint64_t>(target));
        return false;
    }
    out.position = target;
    return true;
}

// After the last region: the file gets its full size (a map of another
// writer may end before it, in a hole).
bool finish_length(member_output &out, std::int64_t full_size)
{
    if (out.position >= full_size)
        return true;
    if (!out.seek_holes)
        return write_zeros(out, full_size - out.position);
    if (full_size > OFF_MAX - out.base) {
        errno = EOVERFLOW;
        truncate_error(out.name);
        return false;
    }
    struct stat status;
    if (fstat(out.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size >= out.base + full_size)
        return true;
    if (ftruncate(out.fd, out.base + full_size) != 0) {
        truncate_error(out.name);
        return false;
    }
    return true;
}

bool write_region(member_output &out, const sparse_region &region, std::int64_t &remaining)
{
    member_data_cursor data;
    data.remaining = static_cast<std::uint64_t>(remaining);
    data.policy = END_REPORTED;
    std::uint64_t left = region.size;
    member_data_piece piece;
    while (left > 0 && member_data_next(&data, &piece, left)) {
        size_t written = write_fully(out.fd, piece.bytes, piece.size);
        remaining = static_cast<std::int64_t>(data.remaining);
        left -= piece.size;
        out.position += static_cast<std::int64_t>(written);
        if (written < piece.size) {
            report_short_write(out, written, piece.size);
            return false;
        }
    }
    if (data.archive_ended) {
        remaining = 0;  // nothing is left to pass over
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool looks_sparse(const struct stat &status)
{
    if (status.st_size <= 0)
        return false;
    std::int64_t needed = status.st_size / BLOCK + (status.st_size % BLOCK != 0 ? 1 : 0);
    return static_cast<std::int64_t>(status.st_blocks) < needed;
}

bool block_is_zero(const char *buffer)
{
    return bytes_are_zero(buffer, BLOCK_SIZE);
}

void region_scan_start(region_scan &scan, sparse_region_map &map)
{
    scan = region_scan{};
    map.regions.clear();
    map.regions.reserve(10);
    map.full_size = 0;
    map.stored = 0;
}

void region_scan_block(region_scan &scan, sparse_region_map &map, std::uint32_t length, bool zero)
{
    if (zero && length == BLOCK_SIZE) {
        scan.region_open = false;
    } else if (!zero || scan.region_open) {
        if (scan.region_open && map.regions.back().size > MAX_REGION_SIZE - length)
            scan.region_open = false;  // the size field holds no more
        if (!scan.region_open) {
            map.regions.push_back(sparse_region{scan.offset, 0});
            scan.region_open = true;
        }
        map.regions.back().size += length;
        map.stored += length;
    }
    scan.offset += length;
}

void region_scan_hole(region_scan &scan, sparse_region_map &map, std::int64_t length)
{
    (void)map;
    if (length <= 0)
        return;
    scan.region_open = false;
    scan.offset += length;
}

void region_scan_finish(region_scan &scan, sparse_region_map &map)
{
    map.full_size = scan.offset;
    if (!scan.region_open && scan.offset > 0) {
        map.regions.push_back(sparse_region{scan.offset - 1, 1});
        map.stored += 1;
    }
    scan.region_open = false;
}

long scan_sparse_file(int fd)
{
    region_scan scan;
    region_scan_start(scan, region_map);
    struct stat status;
    if (fstat(fd, &status) != 0)
        return -1;
    std::string buffer(SCAN_CHUNK, '\0');
    // The file system tells where its holes are: they need not be read.
    // Where it cannot, every byte is read; the map is the same.
    bool ask_for_holes = run_settings.hole_detection == holes_seek;
    bool at_eof = false;
    while (!at_eof) {
        std::int64_t end = OFF_MAX;
        if (ask_for_holes) {
            off_t data = lseek(fd, scan.offset, SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                data = std::max<off_t>(status.st_size, scan.offset);
            } else if (data < 0) {
                ask_for_holes = false;
                data = scan.offset;
            }
            std::int64_t hole_end = data / BLOCK * BLOCK;
            if (hole_end > scan.offset) {
                region_scan_hole(scan, region_map, hole_end - scan.offset);
                continue;
            }
            off_t hole = ask_for_holes ? lseek(fd, scan.offset, SEEK_HOLE) : -1;
            end = hole > scan.offset ? (hole + BLOCK - 1) / BLOCK * BLOCK : scan.offset + BLOCK;
            if (hole >= status.st_size)
                end = OFF_MAX;  // data to the end: read it all, should the file have grown
        }
        if (!scan_by_reading(fd, scan, end, buffer.data(), at_eof)) {
            region_map.full_size = scan.offset;
            return -1;
        }
    }
    region_scan_finish(scan, region_map);
    return static_cast<long>(region_map.regions.size());
}

std::int64_t stored_size_of_map(long count)
{
    std::int64_t sum = 0;
    long limit = std::min<long>(count, static_cast<long>(region_map.regions.size()));
    for (long i = 0; i < limit; ++i)
        sum += region_map.regions[static_cast<size_t>(i)].size;
    return sum;
}

void store_region_map(archive_block *header, long count, struct stat *status)
{
    legacy_tail &tail = header->header.legacy;
    if (count > static_cast<long>(SPARSES_IN_HEADER))
        tail.map_extended = 1;
    encode_off_or_zero(region_map.full_size, tail.full_size, sizeof tail.full_size);
    status->st_size = stored_size_of_map(count);
    encode_off_or_zero(status->st_size, header->header.size, sizeof header->header.size);
    long in_header = std::min<long>(count, static_cast<long>(SPARSES_IN_HEADER));
    for (long i = 0; i < in_header; ++i)
        encode_region(region_map.regions[static_cast<size_t>(i)], tail.sparse_map[i]);
}

void write_map_extension_blocks(long count)
{
    long index = static_cast<long>(SPARSES_IN_HEADER);
    while (index < count) {
        archive_block *block = cursor_block();
        std::memset(block->buffer, 0, BLOCK_SIZE);
        for (size_t k = 0; k < SPARSES_IN_EXTENSION && index < count; ++k, ++index)
            encode_region(region_map.regions[static_cast<size_t>(index)],
                          block->extension.sparse_map[k]);
        if (index < count)
            block->extension.map_extended = 1;
        advance_past(block);
    }
}

int copy_sparse_regions(int fd, std::int64_t &remaining, std::int64_t stored_size, const char *name)
{
    for (const sparse_region &region : region_map.regions) {
        if (remaining <= 0)
            break;
        if (!copy_region(fd, region, remaining, stored_size, name)) {
            forget_map();
            return 1;
        }
    }
    forget_map();
    return 0;
}

map_problem map_entry_check(sparse_region_map &map, std::int64_t offset, std::uint32_t size,
                            std::int64_t stored_size)
{
    if (size == 0)
        return MAP_ENTRY_OK;
    if (offset < 0)
        return MAP_ENTRY_BAD_NUMBER;
    if (!map.regions.empty()) {
        const sparse_region &last = map.regions.back();
        // Each region's data starts on a fresh block: one that ends inside
        // a block leaves no place for the data of the next.
        if (last.size % BLOCK_SIZE != 0)
            return MAP_ENTRY_UNALIGNED;
        if (offset < last.offset + static_cast<std::int64_t>(last.size))
            return MAP_ENTRY_DISORDERED;
    }
    if (map.full_size < 0 || offset > map.full_size ||
        static_cast<std::int64_t>(size) > map.full_size - offset)
        return MAP_ENTRY_PAST_END;
    if (stored_size < 0 || static_cast<std::int64_t>(size) > stored_size - map.stored)
        return MAP_ENTRY_TOO_MUCH_DATA;
    map.regions.push_back(sparse_region{offset, size});
    map.stored += size;
    return MAP_ENTRY_OK;
}

region_map_status read_region_map(const archive_block *header, std::int64_t stored_size,
                                  const char *name, const sparse_map_values *values)
{
    forget_map();
    region_map.regions.reserve(10);
    const legacy_tail &tail = header->header.legacy;
    std::uint64_t full_size;
    map_problem problem = MAP_ENTRY_OK;
    size_t entries = 0;  // map entries read, in order
    if (values && values->real_size >= 0)
        region_map.full_size = values->real_size;
    else if (decode_number(tail.full_size, sizeof tail.full_size, "off_t", 0,
                           static_cast<std::uint64_t>(OFF_MAX), &full_size))
        region_map.full_size = static_cast<std::int64_t>(full_size);
    else
        problem = MAP_ENTRY_BAD_NUMBER;

    for (size_t i = 0; i < SPARSES_IN_HEADER && problem == MAP_ENTRY_OK; ++i) {
        if (header_entry_ends_map(tail.sparse_map[i]))
            break;
        problem = decode_entry(tail.sparse_map[i], stored_size, values, entries++);
    }

    // The header is read whole before the next block is taken: a record
    // exchange may overwrite it.
    bool extended = extension_blocks_follow(header);
    while (extended) {
        archive_block *block = cursor_block();
        if (!block) {
            report_archive_end(END_REPORTED);
            forget_map();
            return MAP_ARCHIVE_ENDED;
        }
        for (size_t k = 0; k < SPARSES_IN_EXTENSION && problem == MAP_ENTRY_OK; ++k) {
            const sparse_entry &entry = block->extension.sparse_map[k];
            if (entry.sparse_length[0] == '\0')
                break;
            problem = decode_entry(entry, stored_size, values, entries++);
        }
        extended = block->buffer[EXTENSION_MAP_EXTENDED_OFFSET] != 0;
        advance_past(block);
    }

    if (problem == MAP_ENTRY_OK && region_map.stored != stored_size)
        problem = MAP_ENTRY_TOO_LITTLE_DATA;
    // Every listed offset belongs to an entry.
    if (problem == MAP_ENTRY_OK && values && values->offsets_given &&
        values->offsets.size() != entries)
        problem = MAP_ENTRY_BAD_NUMBER;
    if (problem == MAP_ENTRY_OK)
        return MAP_OK;
    error(0, 0, _("%s: Corrupt sparse map: %s"), quote_colon(name), map_problem_text(problem));
    raise_exit_status(2);
    forget_map();
    return MAP_REJECTED;
}

bool write_sparse_member(int fd, std::int64_t &remaining, const char *name, bool reader_may_stop)
{
    member_output out{fd, false, 0, 0, name, reader_may_stop};
    off_t base = lseek(fd, 0, SEEK_CUR);
    int flags = fcntl(fd, F_GETFL);
    // Writes to a descriptor that appends land at its end whatever the
    // position: holes must be written out there, as they must on a pipe.
    if (base >= 0 && flags >= 0 && (flags & O_APPEND) == 0) {
        out.seek_holes = true;
        out.base = base;
    }
    buffer_track_member(name_as_stored(current_member.name.c_str()),
                        static_cast<std::uint64_t>(remaining));
    bool complete = true;
    for (const sparse_region &region : region_map.regions) {
        if (remaining <= 0)
            break;
        if (!move_to(out, region.offset) || !write_region(out, region, remaining)) {
            complete = false;
            break;
        }
    }
    if (complete)
        complete = finish_length(out, region_map.full_size);
    buffer_track_member(nullptr, 0);
    forget_map();
    return complete;
}
