// Compiling a mode text (octal, or the symbolic u+x,go-w,a=r,g=u notation)
// into a list of changes, and applying that list to a file mode.
#pragma once

#include <sys/types.h>

// Change flags.
enum {
    MODE_X_IF_ANY_X = 1,     // X: execute only for directories or when some
                             // execute bit is already set
    MODE_COPY_EXISTING = 2,  // u, g or o after the operator: copy those bits
};

// Masked operators: the operators named here honour the umask when a
// clause names no user class.
enum {
    MODE_MASK_EQUALS = 1,
    MODE_MASK_PLUS = 2,
    MODE_MASK_MINUS = 4,
    MODE_MASK_ALL = 7,
};

struct mode_change {
    char op;          // '=', '+' or '-'
    char flags;       // MODE_X_IF_ANY_X, MODE_COPY_EXISTING
    mode_t affected;  // bits this operation may touch (within 07777)
    mode_t value;     // bits to set, clear or copy
    mode_change *next;
};

enum mode_compile_result {
    MODE_COMPILED = 0,          // *changes holds a non-empty list
    MODE_INVALID = 1,           // not a valid mode text (also: no change at all)
    MODE_MEMORY_EXHAUSTED = 2,  // allocation failed
};

// Compiles text. masked_ops is a set of MODE_MASK_* bits. On MODE_COMPILED
// *changes receives a list to release with mode_free_changes; otherwise
// *changes is set to null and nothing stays allocated. Reads the process
// umask (restoring it at once) for symbolic texts.
mode_compile_result mode_compile_changes(const char *text, int masked_ops, mode_change **changes);

// The permission bits (07777) that old_mode gets from the changes.
// old_mode's file type decides whether X applies to a directory.
mode_t mode_apply_changes(mode_t old_mode, const mode_change *changes);

// Releases a list; null is allowed.
void mode_free_changes(mode_change *changes);
