// Archive creation: turning files of the file system into archive members.
// The creation operation's entry point is declared with the other
// operations; append, update and the incremental dump call
// add_file_to_archive for each name they add.
#pragma once

#include <sys/types.h>

// Where a name given to add_file_to_archive came from.
enum {
    ORIGIN_INCREMENTAL = -1,  // the incremental name list
    ORIGIN_DIRECTORY = 0,     // found inside a directory being archived
    ORIGIN_USER = 1,          // the command line, -T, append and update
};

// Archives one file (and, for a directory, its entries, recursively).
// parent_device is the device of the directory in which the name was found
// (used only for ORIGIN_DIRECTORY, by --one-file-system).
// All outcomes are reported by messages and by the pending exit status.
// REQUIRES: the record buffer is open for writing.
void add_file_to_archive(const char *name, int origin, dev_t parent_device);
