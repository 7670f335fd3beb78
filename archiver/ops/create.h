// Archive creation: turning files of the file system into archive members.
// The creation operation's entry point is declared with the other
// operations; append, update and the incremental dump call
// add_file_to_archive for each name they add.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

union archive_block;

// Where a name given to add_file_to_archive came from.
enum {
    ORIGIN_INCREMENTAL = -1,  // the incremental name list
    ORIGIN_DIRECTORY = 0,     // found inside a directory being archived
    ORIGIN_USER = 1,          // the command line, -T, append and update
};

// Archives one file (and, for a directory, all of its entries, however deep).
// parent_device is the device of the directory in which the name was found
// (used only for ORIGIN_DIRECTORY, by --one-file-system).
// All outcomes are reported by messages and by the pending exit status.
// REQUIRES: the record buffer is open for writing.
void add_file_to_archive(const char *name, int origin, dev_t parent_device);

// What a member's header records beyond the file's status.
struct member_header_plan {
    char type = 0;  // the type flag; 0 leaves header_begin's, a regular file's
    // A link's target as stored, or null: put in the linkname field, and in
    // a long-link record first when it is NAME_SIZE bytes or longer.
    const char *link_target = nullptr;
    bool has_data = true;  // false: the member has no data, status->st_size becomes 0
    // A descriptor open on the file, or -1: its extended attributes and
    // ACLs are read through it, else by name.
    int fd = -1;
};

// The one point where creation begins the header of a member for the file
// `name`, of every kind (sparse members included): writes what goes in
// front of it (long-link and long-name records, the extended header) and
// returns the header block at the cursor, for the caller to add what is
// its own and hand to header_finish. A writer that has extended records
// for this member appends them to member_being_written.extra_extended
// before the call (never assigns it: others may have added theirs); what
// every member carries is gathered here: the file's extended attributes
// and ACLs (not for hard links, whose first member carries them).
archive_block *begin_member_header(const char *name, struct stat *status,
                                   const member_header_plan &plan);

// The end of a regular file's member once all its data went out (the
// sparse path shares it): checks that the file did not change while it was
// read, restores its times with --atime-preserve and closes fd (-1: the
// file was not opened); only when all went well is it remembered for later
// hard links and removed with --remove-files.
void finish_regular_member(const char *name, int fd, const struct stat &status);

// --remove-files: removes the files archived so far (in the order they were
// archived, from the -C directory each was found in) when `archive_sound`
// says that the archive holding them was written and closed without error;
// otherwise keeps them all.  Either way the list is emptied.
void remove_archived_files(bool archive_sound);
