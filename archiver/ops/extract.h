// Extraction: recreating archive members in the file system.
// The operation entry points (preparation, per-member handler, final pass)
// are declared with the other operations.
#pragma once

// Extracts current_member, whose header has not yet been consumed.
void extract_member();

// Creates the missing parent directories of name; true when at least one
// directory was created.
bool make_parent_dirs(const char *name);

// Clears the way for a new entry under name according to the
// existing-file policy; false when the member must not be extracted
// (already reported, or -O for anything but regular-file data).
bool prepare_target(const char *name);

// Called right after a creation call on name failed (errno intact): true
// when the creation should be tried again.  made_dirs is the member's
// "parent directories already made once" flag, set here when they are.
bool retry_after_failure(const char *name, bool &made_dirs);

// Carries out the rename and symlink commands of a mangled-names member.
void apply_name_changes();
