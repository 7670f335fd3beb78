// Incremental dumps: directory table, incremental state file, directory
// scans and pruning on extraction.
#include "archiver/ops/incremental.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/format/prompt.h"
#include "archiver/ops/dirscan.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/names.h"
#include "archiver/ops/options.h"
#include "archiver/ops/reader.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/hash.h"
#include "support/quote.h"
#include "support/savedir.h"
#include "support/version.h"

namespace {

// The module's state: the directory table, and the state file with what
// its first line said.
struct incremental_state {
    // Null until the first record_dir call, which lookup_dir and save_incremental_state take as an
    // empty table. Records are freed with std::free by the table, so a pointer to one is good only
    // until incremental_reset.
    hash_table *directory_table = nullptr;
    // The incremental state file, open from loading to saving.
    FILE *state_stream = nullptr;
    // Borrowed from run_settings.listed_incremental and used for opening the file and in messages;
    // null when the dump has no state file.
    const char *state_file_name = nullptr;
    // The threshold time the state file gave; NEWER_TIME_UNSET until one
    // was read, and then -N's value (run_settings.newer_time) holds.
    std::int64_t file_threshold = NEWER_TIME_UNSET;
};

incremental_state incremental;

// Hash and comparison look at the name alone. That lets lookup_dir search with a key holding
// nothing else, and lets note_subdirectory change device and inode of a stored record without
// moving it in the table.
size_t hash_dir_record(const void *entry, size_t bucket_count)
{
    return hash_text(static_cast<const dir_record *>(entry)->name, bucket_count);
}

bool dir_records_equal(const void *a, const void *b)
{
    return std::strcmp(static_cast<const dir_record *>(a)->name,
                       static_cast<const dir_record *>(b)->name) == 0;
}

// Tests bit 63. When the recorded and the current device number of a directory both have it,
// note_subdirectory does not compare the two numbers and relies on the inode.
bool has_unstable_bit(std::uint64_t device)
{
    return (device >> 63) != 0;
}

// ---------------------------------------------------------------------------
// Reading the state file

enum number_result { NUMBER_OK, NUMBER_INVALID, NUMBER_RANGE };

// An unsigned decimal number at text; *end is set past it.
number_result parse_number(const char *text, unsigned long *value, char **end)
{
    // strtoul reports overflow only through errno and never clears it, so an old ERANGE would make
    // a genuine ULONG_MAX look out of range.
    errno = 0;
    *value = std::strtoul(text, end, 10);
    // Without digits strtoul leaves *end at text. Leading white space is skipped by strtoul, so
    // the space between two numbers of a line needs no handling by the caller.
    if (*end == text || (*value == 0 && errno == EINVAL))
        return NUMBER_INVALID;
    if (*value == ULONG_MAX && errno == ERANGE)
        return NUMBER_RANGE;
    return NUMBER_OK;
}

// Reports a fault of the state file and lets the run go on: error with status 0 returns, and only
// the exit status keeps the failure.
void report_line(long line, const char *text)
{
    error(0, 0, "%s:%ld: %s", quote_colon(incremental.state_file_name), line, text);
    raise_exit_status(2);
}

// Takes one line without its newline, in the form write_directory_line gives it: an optional '+',
// the device, the inode, one space and the escaped name. "+2049 131 src/lib" yields an unstable
// device 2049, inode 131 and the name "src/lib". An overflowing number is reported, but the line
// is still recorded with the ULONG_MAX that strtoul returned.
void read_directory_line(char *text, long line)
{
    bool unstable = false;
    if (*text == '+') {
        unstable = true;
        ++text;
    }
    char *end;
    unsigned long device, inode;
    number_result result = parse_number(text, &device, &end);
    if (result == NUMBER_INVALID)
        report_line(line, _("Invalid device number"));
    else if (result == NUMBER_RANGE)
        report_line(line, _("Device number out of range"));
    text = end;
    result = parse_number(text, &inode, &end);
    if (result == NUMBER_INVALID)
        report_line(line, _("Invalid inode number"));
    else if (result == NUMBER_RANGE)
        report_line(line, _("Inode number out of range"));
    // The name follows the one space after the inode number.
    char *name = *end != '\0' ? end + 1 : end;
    // Works inside the getline buffer, which is possible because record_dir copies the name before
    // the next line overwrites it.
    unescape_in_place(name);
    // Not seen yet: unless a scan of this run meets the directory, save_incremental_state leaves
    // it out of the new file.
    record_dir(name, device, inode, unstable, false);
}

// ---------------------------------------------------------------------------
// Writing the state file

bool write_directory_line(void *entry, void *)
{
    // Called by hash_walk for each record; true lets the walk go on, false stops it once the
    // stream has failed. A directory that no scan met is skipped, which is how deleted directories
    // drop out of the state file.
    const dir_record *dir = static_cast<const dir_record *>(entry);
    if (!dir->seen)
        return true;
    // A raw newline in a name would split the record into two lines. Null means that nothing
    // needed escaping, and free accepts it.
    char *escaped = escape_newlines(dir->name);
    std::fprintf(incremental.state_stream, dir->unstable_device ? "+%lu %lu %s\n" : "%lu %lu %s\n",
                 static_cast<unsigned long>(dir->device), static_cast<unsigned long>(dir->inode),
                 escaped ? escaped : dir->name);
    std::free(escaped);
    return std::ferror(incremental.state_stream) == 0;
}

// ---------------------------------------------------------------------------
// The scan

bool time_before_threshold(const struct timespec &when)
{
    // Whole seconds and a strict comparison: with a threshold of 1000, a time of 999.9 is before
    // it, while 1000.0 is not and counts as changed. A file touched in the very second of the
    // threshold is thus dumped rather than missed.
    return static_cast<std::int64_t>(when.tv_sec) < newer_threshold();
}

// A subdirectory met by a scan: brings its table entry up to date.
void note_subdirectory(const std::string &path, const struct stat &status,
                       std::uint64_t scan_device, dump_scope_kind parent_scope)
{
    std::uint64_t device = static_cast<std::uint64_t>(status.st_dev);
    std::uint64_t inode = static_cast<std::uint64_t>(status.st_ino);
    bool unstable = has_unstable_bit(device);
    dir_record *dir = lookup_dir(path.c_str());
    if (dir != nullptr) {
        // The inode must match in every case; the device must match too unless both numbers have
        // the high bit set.
        bool same = dir->inode == inode &&
                    ((dir->unstable_device && unstable) || dir->device == device);
        if (!same) {
            if (run_settings.verbose)
                error(0, 0, _("%s: Directory has been renamed"), quote_colon(path.c_str()));
            // Another directory now has this name, so the times of its files do not tell whether
            // an earlier dump took them under this path. All of its entries are taken, and the new
            // identity is stored for the next run.
            dir->dump_scope = SCOPE_ALL;
            dir->unstable_device = unstable;
            dir->device = device;
            dir->inode = inode;
        }
        dir->seen = true;
    } else {
        if (run_settings.verbose)
            error(0, 0, _("%s: Directory is new"), quote_colon(path.c_str()));
        dir = record_dir(path.c_str(), device, inode, unstable, true);
        // Decides the scope of a directory that was not in the table. With a state file, absence
        // from the table is reason enough to take everything; without one, only a directory whose
        // own time is not before the threshold is taken whole, and an older one is searched for
        // changed files.
        bool changed = !time_before_threshold(status.st_mtim) ||
                       (run_settings.newer_by_ctime_too && !time_before_threshold(status.st_ctim));
        dir->dump_scope = run_settings.listed_incremental != nullptr || changed ? SCOPE_ALL
                                                                                : SCOPE_CHANGED;
    }
    // Comes last because it overrides the choices above. Another file system wins over a parent
    // taken whole; otherwise SCOPE_ALL passes down, level by level, since the scan of this
    // subdirectory reads its scope back from the record.
    if (run_settings.one_file_system && device != scan_device)
        dir->dump_scope = SCOPE_NONE;
    else if (parent_scope == SCOPE_ALL)
        dir->dump_scope = SCOPE_ALL;
}

// The mark of an entry that is not a directory: 'Y' to dump it, 'N' to list it only. SCOPE_NONE
// does not get here, as scan_directory_for_dump skips its loop for that scope.
char entry_mark(const struct stat &status, std::uint64_t scan_device, dump_scope_kind parent_scope)
{
    if (run_settings.one_file_system && static_cast<std::uint64_t>(status.st_dev) != scan_device)
        return 'N';
    if (parent_scope == SCOPE_CHANGED) {
        // With newer_by_ctime_too both times must be before the threshold. A file with an old
        // mtime but a recent ctime, as after a chmod, is then dumped.
        bool unchanged = time_before_threshold(status.st_mtim) &&
                         (!run_settings.newer_by_ctime_too ||
                          time_before_threshold(status.st_ctim));
        return unchanged ? 'N' : 'Y';
    }
    return 'Y';
}

// ---------------------------------------------------------------------------
// Pruning

// What is wrong with a name of an entry list, or null. A directory entry
// is one component: never empty, ".", "..", nor holding a '/'.
const char *entry_name_problem(const char *name)
{
    if (*name == '\0')
        return _("an empty name");
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return _("a name . or ..");
    if (std::strchr(name, '/') != nullptr)
        return _("a name holding a slash");
    return nullptr;
}

// Takes a listed name out of the set of names not listed.
void erase_listed(const std::string &entry, void *unlisted)
{
    // Drops the mark, whatever it is: "Nnotes" erases "notes", so entries listed but not dumped
    // are kept as well. A name that is not in the set is ignored.
    static_cast<std::unordered_set<std::string> *>(unlisted)->erase(entry.substr(1));
}

// Reads the entry list of a directory member, `size` bytes, and takes every
// name it lists out of `unlisted`. False when the archive ended first or
// the list is corrupt (reported, exit status 2): then the list says
// nothing about what may be removed.
bool read_entry_list(const char *directory, std::uint64_t size,
                     std::unordered_set<std::string> &unlisted)
{
    bool archive_ended = false;
    const char *problem = walk_entry_list(size, erase_listed, &unlisted, &archive_ended);
    // No message here, because the cursor has already reported the early end.
    if (archive_ended)
        return false;
    if (problem != nullptr) {
        error(0, 0, _("%s: Corrupt entry list: %s; no entries removed"), quote_colon(directory),
              problem);
        raise_exit_status(2);
        return false;
    }
    return true;
}

enum path_kind { PATH_DIRECTORY, PATH_ELSE, PATH_THROUGH_LINK };

// What name is: a directory reached through directories only, something
// else (missing, not a directory), or a name that passes through a
// symbolic link, where pruning could reach outside the extraction tree.
path_kind classify_path(const char *name)
{
    // Tests each leading part in turn: for "a/b/c" these are "a", "a/b" and "a/b/c". The first one
    // that is not a real directory decides the result. A leading '/' gives an empty part, which is
    // passed over.
    std::string path = name;
    for (size_t at = 0;; ++at) {
        at = path.find('/', at);
        std::string prefix = at == std::string::npos ? path : path.substr(0, at);
        if (!prefix.empty()) {
            struct stat status;
            // Without AT_SYMLINK_NOFOLLOW a link to a directory would look like a directory, and
            // pruning would go on at the link's target.
            if (deep_stat(AT_FDCWD, prefix.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                return PATH_ELSE;
            if (S_ISLNK(status.st_mode))
                return PATH_THROUGH_LINK;
            if (!S_ISDIR(status.st_mode))
                return PATH_ELSE;
        }
        if (at == std::string::npos)
            return PATH_DIRECTORY;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

const char *walk_entry_list(std::uint64_t size, void (*take)(const std::string &, void *),
                            void *context, bool *archive_ended)
{
    std::string item;       // the mark and name being read
    bool ended = false;     // the NUL that ends the list was met
    bool too_long = false;  // the item being read is passed over
    const char *problem = nullptr;
    *archive_ended = false;
    // Keeps the first fault only. The walk does not stop at it, so the rest of the member's data
    // is still consumed.
    auto judge = [&](const char *found) {
        if (problem == nullptr)
            problem = found;
    };
    auto finish_item = [&] {
        // An item is never empty here, so skipping the mark stays inside the string; an item that
        // is a mark alone gives "", which is judged an empty name.
        judge(entry_name_problem(item.c_str() + 1));
        take(item, context);
        item.clear();
    };
    member_data_cursor data = member_data_begin(nullptr, size, END_REPORTED);
    member_data_piece piece;
    // An item may be split between two pieces, which is why its state lives outside the loop.
    // After the ending NUL the loop still fetches pieces, without looking at them, to use up the
    // data. The bytes "Ya", NUL, "Db", NUL, NUL give the items "Ya" and "Db", and the last NUL
    // ends the list.
    while (member_data_next(&data, &piece)) {
        for (std::size_t at = 0; at < piece.size && !ended; ++at) {
            char c = piece.bytes[at];
            if (c != '\0') {
                if (too_long)
                    continue;
                // The size includes the mark, so a name of exactly MEMBER_TEXT_LIMIT bytes still
                // fits and the next byte is one too many.
                if (item.size() > MEMBER_TEXT_LIMIT) {
                    judge(_("a name over the length limit"));
                    item.clear();
                    too_long = true;
                } else {
                    item.push_back(c);
                }
            } else if (too_long) {
                // Tested before the empty item: item was cleared when the limit was passed, and
                // this NUL would otherwise be taken for the end of the list.
                too_long = false;
            } else if (item.empty()) {
                ended = true;
            } else {
                finish_item();
            }
        }
    }
    if (data.archive_ended) {
        *archive_ended = true;
        // An item cut off by the end of the archive is dropped, but earlier ones were already
        // handed over, so the caller must check archive_ended before it relies on them.
        return problem;
    }
    // A last name without its NUL still counts as listed.
    if (!item.empty())
        finish_item();
    return problem;
}

std::int64_t newer_threshold()
{
    if (incremental.file_threshold != NEWER_TIME_UNSET)
        return incremental.file_threshold;
    return run_settings.newer_time;
}

dir_record *record_dir(const char *name, std::uint64_t device, std::uint64_t inode,
                       bool unstable_device, bool seen)
{
    if (incremental.directory_table == nullptr) {
        // std::free is enough to release a record, because the name lies in the same block.
        incremental.directory_table = hash_create(0, nullptr, hash_dir_record, dir_records_equal,
                                                  std::free);
        if (incremental.directory_table == nullptr)
            memory_exhausted();
    }
    // One allocation holds the record followed by the name and its NUL; for "src" that is
    // sizeof(dir_record) + 4 bytes.
    size_t length = std::strlen(name);
    char *block = static_cast<char *>(alloc_or_die(sizeof(dir_record) + length + 1));
    dir_record *dir = reinterpret_cast<dir_record *>(block);
    char *text = block + sizeof(dir_record);
    std::memcpy(text, name, length + 1);
    dir->device = device;
    dir->inode = inode;
    dir->dump_scope = SCOPE_CHANGED;
    dir->unstable_device = unstable_device;
    dir->seen = seen;
    dir->name = text;
    // Returns the entry already stored when the name is known. The new block is then freed and the
    // arguments are dropped, so for a name repeated in the state file the first line counts.
    void *stored = hash_insert(incremental.directory_table, dir);
    if (stored == nullptr)
        memory_exhausted();
    if (stored != dir)
        std::free(block);
    return static_cast<dir_record *>(stored);
}

dir_record *lookup_dir(const char *name)
{
    if (incremental.directory_table == nullptr)
        return nullptr;
    // Only the name is read by the hash and comparison functions; the other members stay zero.
    dir_record key = {};
    key.name = name;
    return static_cast<dir_record *>(hash_lookup(incremental.directory_table, &key));
}

void load_incremental_state()
{
    incremental.state_file_name = run_settings.listed_incremental;
    if (incremental.state_file_name == nullptr)
        return;
    // Opened without O_TRUNC, since the old contents are read now and cut off only in
    // save_incremental_state. A file just created is empty: no threshold is set and the table gets
    // no entries from it.
    int fd = open(incremental.state_file_name, O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        open_error(incremental.state_file_name);
        return;
    }
    incremental.state_stream = fdopen(fd, "r+");
    if (incremental.state_stream == nullptr) {
        // Reported before close, which could change errno. The descriptor must be closed by hand
        // because fdopen did not take it over.
        open_error(incremental.state_file_name);
        close(fd);
        return;
    }

    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, incremental.state_stream);
    if (length > 0) {
        char *end;
        unsigned long threshold;
        number_result result = parse_number(line, &threshold, &end);
        // A threshold that cannot be read leaves the threshold unset: the
        // dump then takes everything, which is never less than asked for.
        if (result == NUMBER_INVALID)
            report_line(1, _("Invalid time stamp"));
        else if (result == NUMBER_RANGE)
            report_line(1, _("Time stamp out of range"));
        else
            incremental.file_threshold = static_cast<std::int64_t>(threshold);
        long number = 1;
        while ((length = getline(&line, &capacity, incremental.state_stream)) > 0) {
            ++number;
            // The last line of the file may lack its newline, so the byte is checked before it is
            // replaced.
            if (line[length - 1] == '\n')
                line[length - 1] = '\0';
            read_directory_line(line, number);
        }
    }
    std::free(line);
    // getline ends the loop in the same way at the end of the file and on a failed read; only the
    // stream's error flag tells them apart.
    if (std::ferror(incremental.state_stream))
        read_error(incremental.state_file_name);
}

void save_incremental_state()
{
    if (incremental.state_stream == nullptr)
        return;
    // A stream opened for update must be repositioned between reading and writing. The truncation
    // below then keeps a shorter new list from being followed by the tail of the old one.
    if (fseeko(incremental.state_stream, 0, SEEK_SET) != 0)
        seek_error(incremental.state_file_name);
    if (ftruncate(fileno(incremental.state_stream), 0) != 0)
        truncate_error(incremental.state_file_name);
    // An error flag left from loading would make the checks below report a write failure that did
    // not happen.
    std::clearerr(incremental.state_stream);
    // The start of the run, not the present time, becomes the next threshold. If the run started
    // at 1000 and a file changed at 1005, after it was read, the next dump finds 1005 not before
    // 1000 and takes it again.
    std::fprintf(incremental.state_stream, "%lu\n",
                 static_cast<unsigned long>(run_settings.start_time.tv_sec));
    if (!std::ferror(incremental.state_stream) && incremental.directory_table != nullptr)
        hash_walk(incremental.directory_table, write_directory_line, nullptr);
    // Small writes may still sit in the buffer, so only the flush shows whether they succeeded.
    // After a failure here, an error from fclose is not reported a second time.
    bool failed = std::fflush(incremental.state_stream) != 0 ||
                  std::ferror(incremental.state_stream);
    if (failed)
        write_error(incremental.state_file_name);
    if (std::fclose(incremental.state_stream) != 0 && !failed)
        close_error(incremental.state_file_name);
    incremental.state_stream = nullptr;
}

char *scan_directory_for_dump(const char *name, std::uint64_t device)
{
    errno = 0;
    char *entries = list_directory_names(name);
    if (entries == nullptr)
        open_error(name);

    std::string prefix = name;
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';

    // The scope was set by note_subdirectory while the parent was scanned, so parents must be
    // scanned before their subdirectories. A directory missing from the table is treated as
    // SCOPE_CHANGED.
    const dir_record *self = lookup_dir(name);
    dump_scope_kind parent_scope = self ? self->dump_scope : SCOPE_CHANGED;
    // A directory tagged for its contents keeps only the tag file, one
    // tagged below keeps nothing; a subdirectory tagged whole is left out.
    // Each is marked as an entry not dumped, so that a restore leaves it.
    const exclude_tag_rule *tag = run_settings.exclude_tags.empty() ? nullptr
                                                                    : find_exclude_tag(name);
    ignore_scope_enter_nested(prefix);

    grow_buffer *buffer = grow_buffer_new();
    if (entries != nullptr && parent_scope != SCOPE_NONE) {
        // The names lie one after another, each with its NUL, and an empty name ends them.
        for (const char *entry = entries; *entry != '\0'; entry += std::strlen(entry) + 1) {
            std::string path = prefix + entry;
            char mark;
            bool tagged_out = tag != nullptr && (tag->kind != tag_contents ||
                                                 std::strcmp(entry, tag->file_name) != 0);
            if (tagged_out || is_excluded(path.c_str()) || ignored_by_scopes(path.c_str())) {
                mark = 'N';
            } else {
                struct stat status;
                if (file_status(run_settings.dereference, path.c_str(), &status) != 0) {
                    if (run_settings.ignore_failed_read)
                        stat_warning(path.c_str());
                    else
                        stat_error(path.c_str());
                    continue;
                }
                if (S_ISDIR(status.st_mode)) {
                    const exclude_tag_rule *inner = run_settings.exclude_tags.empty()
                                                        ? nullptr
                                                        : find_exclude_tag(path.c_str());
                    if (inner != nullptr && inner->kind == tag_all) {
                        mark = 'N';
                    } else {
                        // Also sets the scope that the later scan of this subdirectory starts
                        // from, and marks the record for the state file.
                        note_subdirectory(path, status, device, parent_scope);
                        mark = 'D';
                    }
                } else {
                    mark = entry_mark(status, device, parent_scope);
                }
            }
            grow_buffer_append(buffer, &mark, 1);
            grow_buffer_append(buffer, entry, std::strlen(entry) + 1);
        }
    }
    std::free(entries);

    if (buffer->used == 0) {
        grow_buffer_free(buffer);
        return nullptr;
    }
    // Sort by the names, the marks not counted.
    std::vector<const char *> items;
    const char *bytes = grow_buffer_bytes(buffer);
    // Pointers into the buffer are collected only now that it is complete, because an append may
    // move its bytes.
    for (size_t at = 0; at < buffer->used; at += std::strlen(bytes + at) + 1)
        items.push_back(bytes + at);
    // Comparing from the second byte puts "Da" before "Yb" and also "Ya" before "Db".
    std::sort(items.begin(), items.end(),
              [](const char *a, const char *b) { return std::strcmp(a + 1, b + 1) < 0; });
    // The same bytes in sorted order, plus one for the NUL that ends the list.
    char *manifest = static_cast<char *>(alloc_or_die(buffer->used + 1));
    size_t used = 0;
    for (const char *item : items) {
        size_t length = std::strlen(item) + 1;
        std::memcpy(manifest + used, item, length);
        used += length;
    }
    manifest[used] = '\0';
    grow_buffer_free(buffer);
    return manifest;
}

void prune_directory(const char *name)
{
    std::int64_t size = current_member.size > 0 ? current_member.size : 0;
    path_kind kind = classify_path(name);
    if (kind != PATH_DIRECTORY) {
        if (kind == PATH_THROUGH_LINK)
            error(0, 0, _("%s: Reached through a symbolic link; no entries removed"),
                  quote_colon(name));
        // The data must be consumed even when nothing is pruned, so that the reader is left after
        // this member.
        skip_member_data(size);
        return;
    }
    errno = 0;
    char *entries = list_directory_names(name);
    if (entries == nullptr) {
        skip_member_data(size);
        return;
    }
    std::unordered_set<std::string> unlisted;
    // Starts with everything on disk; read_entry_list takes the listed names out, and what is left
    // gets removed. With a, b and c on disk and "Ya" and "Nc" in the list, only b goes.
    for (const char *entry = entries; *entry != '\0'; entry += std::strlen(entry) + 1)
        unlisted.emplace(entry);
    if (!read_entry_list(name, static_cast<std::uint64_t>(size), unlisted)) {
        // An incomplete list would make listed entries look deleted.
        std::free(entries);
        return;
    }

    for (const char *entry = entries; *entry != '\0'; entry += std::strlen(entry) + 1) {
        if (unlisted.count(entry) == 0)
            continue;
        std::string path = path_join(name, entry);
        struct stat status;
        // The entry itself is examined, so a symbolic link pointing to the archive does not count
        // as the archive. When the status cannot be read, the removal is still tried and reports
        // its own failure.
        if (deep_stat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            archive_is_this_file(status)) {
            // Extracting in the directory that holds the archive must not
            // delete the archive while it is being read.
            error(0, 0, _("%s: Is the archive being read; not removed"), quote_colon(path.c_str()));
            continue;
        }
        if (run_settings.interactive && !confirm_action("delete", path.c_str()))
            continue;
        if (run_settings.verbose) {
            clear_progress_line();
            std::fprintf(archive_buffer.listing_stream, "%s: Deleting %s\n", diag_program_name,
                         quote_locale(path.c_str()));
            std::fflush(archive_buffer.listing_stream);
        }
        // Recursive, as an unlisted entry may be a whole tree. A failure is reported and the loop
        // goes on with the next entry.
        if (!remove_path(path.c_str(), true)) {
            error(0, errno, _("%s: Cannot remove"), quote_colon(path.c_str()));
            raise_exit_status(2);
        }
    }
    std::free(entries);
}

grow_buffer *grow_buffer_new()
{
    grow_buffer *buffer = static_cast<grow_buffer *>(alloc_or_die(sizeof(grow_buffer)));
    buffer->capacity = 50;
    buffer->used = 0;
    buffer->bytes = static_cast<char *>(alloc_or_die(buffer->capacity));
    return buffer;
}

void grow_buffer_append(grow_buffer *buffer, const char *bytes, std::size_t n)
{
    // used never exceeds capacity, so this subtraction cannot wrap, whereas used + n could; the
    // next test guards that sum before it is formed.
    if (n > buffer->capacity - buffer->used) {
        if (n > SIZE_MAX - buffer->used - 50)
            memory_exhausted();
        // Leaves 50 spare bytes after the new data: with 48 of 50 bytes used, adding 10 gives a
        // capacity of 108.
        buffer->capacity = buffer->used + n + 50;
        buffer->bytes = static_cast<char *>(realloc_or_die(buffer->bytes, buffer->capacity));
    }
    std::memcpy(buffer->bytes + buffer->used, bytes, n);
    buffer->used += n;
}

// The pointer holds only until the next append, which may reallocate, or until the buffer is
// freed.
char *grow_buffer_bytes(grow_buffer *buffer)
{
    return buffer->bytes;
}

void grow_buffer_free(grow_buffer *buffer)
{
    if (buffer == nullptr)
        return;
    std::free(buffer->bytes);
    std::free(buffer);
}

void incremental_reset()
{
    hash_destroy(incremental.directory_table);
    if (incremental.state_stream != nullptr)
        std::fclose(incremental.state_stream);
    // Puts back the initial values, so the next record_dir creates a new table and newer_threshold
    // falls back to run_settings.newer_time.
    incremental = incremental_state{};
}
