// Attributes of extracted files, and the extraction work that must wait:
// directory attributes (applied once the archive has left the directory's
// subtree, so that creating entries does not disturb its times and a
// read-only directory can still be filled) and symbolic links that could
// redirect later members (absolute targets or targets with ".."), which
// are made only at the very end while empty placeholder files hold their
// names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>

#include "archiver/ops/xattrs.h"

struct beneath_place;

// How the permissions of an extracted file came about.
enum perm_source {
    perm_existing = 0,      // it existed before: attributes come from the archive
    perm_from_archive = 1,  // created by this extraction with the archived bits
    perm_intermediate = 2,  // a directory made only because a member needed it
};

// The archived attributes that restoring needs, copied from a member.
struct member_attributes {
    mode_t mode = 0;  // as decoded from the header (may hold type bits)
    uid_t uid = 0;
    gid_t gid = 0;
    time_t atime = 0;
    long atime_nsec = 0;
    bool has_atime = false;  // the archive carries atime; else the run's start is used
    time_t mtime = 0;
    long mtime_nsec = 0;
    // The extended attributes and ACLs to put on, null when there are none
    // (or none are restored): shared, since a pending directory and the
    // directories made on the way to it hold the same member's.
    std::shared_ptr<const attribute_records> records;
};

// The start-up values of the run, set by extraction_setup.
struct extraction_state {
    bool running_as_root = false;  // the effective user id is 0
    int same_owner = 0;            // owners are restored when > 0
    int same_permissions = 0;      // archived bits are put on exactly when > 0
    mode_t initial_umask = 0;      // the process umask at start
    mode_t applied_umask = 0;      // what new files lose: 0 with same_permissions
};
extern extraction_state extraction;

// The attributes of current_member.
member_attributes current_member_attributes();

// Computes the start-up values and settles the process umask.
void extraction_setup();

// Applies every pending directory, creates the pending links, then applies
// the directories that waited for them; with --sync, flushes the
// directories that extraction changed.  Safe to call more than once.
void extraction_finish();

// Restores the attributes of name, in this order: owner, mode (not for
// symbolic links), ACLs, extended attributes, times (unless -m; a
// symbolic link's own). A directory made only on the way (perm_intermediate)
// gets its mode alone.
// status is the file's current status or null; invert_bits are flipped
// relative to the current mode when the archived mode is not put on.
// With fd an open descriptor of the file (not -1), every change goes
// through it and name only labels the messages; otherwise with place the
// changes go to place's entry, and without either to name looked up
// beneath the extraction directory.  The last component is never followed.
void restore_attributes(const char *name, const member_attributes &attributes,
                        const struct stat *status, mode_t invert_bits, perm_source source,
                        char typeflag, int fd = -1, const beneath_place *place = nullptr);

// The mode part of restore_attributes.
// after_chown: the owner was just changed, which may have cleared set-id
// bits that the file was created with: the archived mode goes on again.
void restore_mode(const char *name, const member_attributes &attributes, const struct stat *status,
                  mode_t invert_bits, perm_source source, char typeflag, int fd = -1,
                  bool after_chown = false, const beneath_place *place = nullptr);

// Warns when time lies beyond both the start of the run and now.
void warn_if_future(const char *name, time_t time);

// Records that name's attributes are to be applied later. A directory
// inside the newest pending one keeps only what follows that one's name,
// so the levels of a deep chain (or the directories made on the way to one
// member) cost memory in the depth.
void remember_dir(std::string_view name, const member_attributes &attributes, mode_t invert_bits,
                  perm_source source);

// Gives the archived attributes to the pending entry of a directory that
// an earlier member created as an intermediate directory.
void adopt_existing_dir(const char *name, const struct stat &status);

// True when a pending entry made as an intermediate directory is the
// directory of the given status (stat'ed now, by device and inode).
bool is_intermediate_dir(const struct stat &status);

// Applies (and forgets) pending directories from the newest on, up to the
// first that contains name ("" contains nothing) or, unless links_done,
// that waits for the pending links.
void apply_pending_dirs(const char *name, bool links_done);

// Records a symbolic link to be made at the end in place of the
// placeholder file just created under name.
void defer_symlink(const char *name, const char *target, const struct stat &placeholder_status);

// When existing_name is the placeholder of a pending link, makes new_name
// one more name of that link and returns true.
bool join_pending_link(const char *existing_name, const char *new_name);

// Replaces every placeholder that is still in place by its link.
void create_pending_links();

// With --sync, records that name was made (and is a directory when
// is_directory), so that extraction_finish flushes it and the directory
// that holds it.  Without --sync it does nothing.
void note_for_sync(const char *name, bool is_directory);
