// Sparse files: the region map of a file with holes, how creation stores
// only its data regions (in an 'S' member, with the map in the header and
// in extension blocks), and how extraction writes the regions back at their
// offsets so that the holes stay holes.
//
// One map exists at a time, from the scan (or the reading of the map) of one
// member to the end of its data.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "archiver/format/member.h"

// One data region of a sparse file.
struct sparse_region {
    std::int64_t offset = 0;  // byte offset in the file
    std::uint32_t size = 0;   // bytes of data stored for it (never 0 in a map)
};

// The largest region a map entry carries: the size field holds a 32-bit
// count, so a longer run of data is cut into several regions, each a whole
// number of blocks but the last.
constexpr std::uint32_t MAX_REGION_SIZE = 0xFFFFFE00u;

struct sparse_region_map {
    std::vector<sparse_region> regions;  // in file order, never overlapping
    std::int64_t full_size = 0;          // the file's real size
    std::int64_t stored = 0;             // sum of the region sizes
};

// The map of the member being archived or extracted: scan_sparse_file
// fills it when creation meets a sparse file, read_region_map when reading
// meets a sparse member; it is emptied once that member is done.
extern sparse_region_map region_map;

// The sparse path of creation (--sparse): archives the regular file `name`
// as a sparse member when it looks sparse and returns true (the file is
// then done, or its failure reported); returns false to have it archived
// as a plain file.
bool add_sparse_file(const char *name, int origin, struct stat *status);

// True when the file's allocated blocks (512-byte units) are fewer than its
// size needs; an empty file is never sparse.
bool looks_sparse(const struct stat &status);

// True when all 512 bytes at `buffer` are zero.
bool block_is_zero(const char *buffer);

// ---------------------------------------------------------------------------
// Building a map while scanning a file

// The scan's state: feed it the file's blocks in order with
// region_scan_block (or whole holes with region_scan_hole), then end it.
struct region_scan {
    std::int64_t offset = 0;   // bytes of the file seen so far
    bool region_open = false;  // a run of data is being collected
};

// Starts a fresh map in `map` (capacity for 10 regions).
void region_scan_start(region_scan &scan, sparse_region_map &map);
// One piece of `length` bytes (at most 512; less only at the end of the
// file) at the scan's offset, `zero` when all its bytes are zero.  Data
// starts a region at the piece's offset or grows the open one (cut at
// MAX_REGION_SIZE); a whole zero block closes the open region; a short zero
// tail grows an open region.
void region_scan_block(region_scan &scan, sparse_region_map &map, std::uint32_t length, bool zero);
// A hole of `length` bytes (a multiple of 512) known without reading it.
void region_scan_hole(region_scan &scan, sparse_region_map &map, std::int64_t length);
// Ends the scan: the file's size is the scan's offset.  When the file does
// not end inside a region, a one-byte region holds its last byte, so that
// extraction restores the full length.  REQUIRES: offset > 0.
void region_scan_finish(region_scan &scan, sparse_region_map &map);

// Scans the open file `fd` (positioned anywhere) into region_map, skipping
// the holes the file system reports and reading the rest.  Returns the
// number of regions, or -1 with errno when a read or seek failed; the bytes
// scanned so far are in region_map.full_size then.
long scan_sparse_file(int fd);

// The sum of the sizes of the first `count` regions; 0 for count <= 0.
std::int64_t stored_size_of_map(long count);

// ---------------------------------------------------------------------------
// Creation

// Fills the map fields of an 'S' header from region_map: up to four
// regions, map_extended when more follow, full_size; the header's size
// field gets the stored size, which is also put in status->st_size; the
// magic becomes the legacy one, whose layout holds the map.
void store_region_map(archive_block *header, long count, struct stat *status);

// Writes the extension blocks holding regions 4 on, after the header.
void write_map_extension_blocks(long count);

// Copies the regions' data from `fd` into the archive, each region on
// fresh blocks.  `remaining` counts the stored bytes still owed and is
// lowered as they go out.  Returns 0 when all were copied, 1 after a seek or
// read failure or a file that shrank (reported): the caller pads the rest of
// the member with zero blocks.
int copy_sparse_regions(int fd, std::int64_t &remaining, std::int64_t stored_size,
                        const char *name);

// ---------------------------------------------------------------------------
// Extraction

enum region_map_status {
    MAP_OK,             // region_map holds the member's map
    MAP_ARCHIVE_ENDED,  // the archive ended inside the extension blocks
    MAP_REJECTED,       // the map cannot describe the stored data
};

// What is wrong with a map entry, for map_entry_check.
enum map_problem {
    MAP_ENTRY_OK,
    MAP_ENTRY_BAD_NUMBER,       // offset or size field is not a valid number
    MAP_ENTRY_PAST_END,         // the region ends beyond the file's full size
    MAP_ENTRY_DISORDERED,       // overlaps or comes before the previous region
    MAP_ENTRY_UNALIGNED,        // the previous region does not fill whole blocks
    MAP_ENTRY_TOO_MUCH_DATA,    // the regions hold more than the stored size
    MAP_ENTRY_TOO_LITTLE_DATA,  // the whole map holds less than the stored size
};

// Checks a region against the map built so far (`map.full_size` set) and
// the member's stored size `stored_size`, and appends it when sound: it
// must start at or after the end of the previous region, which must fill
// whole blocks, end within the full size, and keep the sum of the sizes
// within the stored size.  A negative offset is a field that did not
// decode.  A region of size 0 holds nothing and is neither stored nor
// checked.
map_problem map_entry_check(sparse_region_map &map, std::int64_t offset, std::uint32_t size,
                            std::int64_t stored_size);

// Reads the map of the sparse member whose header is `header` (already
// passed by the cursor) into region_map, consuming its extension blocks.
// `stored_size` is the member's size field.  Every problem is reported
// (status 2) with `name` leading the message; all extension blocks are
// consumed even for a rejected map, so the data can still be skipped.
// `values`, when not null, are those of the member's extended header and
// take the place of the fields they replace.
region_map_status read_region_map(const archive_block *header, std::int64_t stored_size,
                                  const char *name, const sparse_map_values *values = nullptr);

// Writes the member's regions from the archive to `fd`, which is at the
// start of the member's file (a fresh or truncated file, or standard
// output): each region is written at its offset; holes are seeked over
// when `fd` can seek and does not append, else written as zeros.  The file
// is then given region_map.full_size.  `remaining` (in and out) counts the
// stored bytes not yet consumed from the archive; after a failure (reported,
// status 2) the caller skips them.  Returns true when the whole member was
// written.  With reader_may_stop a reader that stopped reading (EPIPE) is
// not reported: the member is only not written whole.
bool write_sparse_member(int fd, std::int64_t &remaining, const char *name,
                         bool reader_may_stop = false);
