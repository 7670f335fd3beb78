// Writing member headers into the record buffer: the stored name of a
// member, header_begin and header_finish (every member header goes through
// them), the long-name and extended header records written in front of a
// member, and the volume label.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "archiver/format/layout.h"

// True when some '/'-separated component of name is exactly "..".
bool has_dotdot_component(const char *name);

// The name as stored in the archive: with absolute_names unchanged;
// otherwise leading '/' characters removed. The first time in a run a name
// holds a ".." component, or loses leading slashes, a warning is printed.
// Returns a pointer into `name`.
const char *strip_member_name(const char *name);

// Prepares the header for a member from its file status (mode, uid, gid,
// size, mtime; atime and ctime for incremental dumps in the legacy variant)
// in the block at the cursor, writing a long-name record first when the
// stored name is NAME_SIZE bytes or longer. The block is not yet finished:
// the caller sets the type flag and other fields, then calls header_finish.
// Returns the block, which stays valid until header_finish.
archive_block *header_begin(const char *name, const struct stat *status);

// Computes the checksum, prints the verbose listing line (not for long-name
// or long-link records) and advances the cursor past the block.
void header_finish(archive_block *block);

// Writes a long-name (TYPE_LONG_NAME) or long-link (TYPE_LONG_LINK) record
// holding `text` and its NUL.
void write_long_name_record(const char *text, char flag);

// The member being written, as the header writer stored it: filled by
// header_begin and write_long_name_record, handed to the listing line and
// cleared by header_finish; forgotten when an archive is opened or closed.
struct written_member {
    // The name as stored: header_begin sets it (the volume-label writer sets
    // it to the label).
    std::string stored_name;
    // The link target when it went into a long-link record
    // (write_long_name_record with TYPE_LONG_LINK sets it; header_finish of
    // the member's own header clears it); the listing line shows it in
    // place of the truncated linkname field.
    std::string stored_link;
    // The extended header data written in front of the member (empty when
    // none): header_begin fills it, header_finish clears it.
    std::string extended_data;
    // Records the writers add to the extended header of the member about
    // to begin (the sparse map's values its fields cannot hold, the file's
    // extended attributes and ACLs): each appends its own, none assigns.
    // header_begin takes and clears them, writing them in an "x" header in
    // front of the member in any format but v7.
    std::string extra_extended;
    // Records that go into an extended header in front of every member
    // header_begin starts (not of long-name records), in every format,
    // ahead of the member's own: appending after a global header sets them
    // to cancel the values that would otherwise describe each new member.
    // Empty: no such header.
    std::string before_every_member;
};

extern written_member member_being_written;

// Lets the once-per-run warnings of the header code be given again (part
// of buffer_reset_for_tests).
void header_reset_warnings();

// Hooks of the header writer, installed by the operations layer at set-up.
struct header_hooks {
    // Prints the verbose listing line of the header being finished. The
    // operations install it (the listing format lives there); while it is
    // null, header_finish prints nothing. `extended` is
    // member_being_written.extended_data. `kind` is magic_none for fmt_v7
    // (no user and group names in the header), else the magic the header
    // carries.
    void (*listing)(const archive_block *block, const char *name, const std::string &extended,
                    magic_kind kind) = nullptr;
    // Told the file name and the stored name of every member header_begin
    // starts; the verification pass uses it to find the files again.
    // Null: nothing is told.
    void (*begin)(const char *name, const char *stored) = nullptr;
    // Rewrites the stored name of every member header_begin starts (never
    // of long-name records); the operations layer installs it for
    // --transform, and it leaves names alone without one. Null: names are
    // stored as they come.
    std::string (*stored_name)(const char *stored) = nullptr;
};

extern header_hooks header_writer_hooks;

// The modification time a member header records for a file's: --mtime
// replaces it, or with --clamp-mtime replaces only later ones.
int64_t member_mtime(int64_t file_mtime);

// Writes the volume label header of --label (with -M, " Volume 1" added)
// at the cursor.
// REQUIRES: the buffer is open for writing and run_settings.volume_label set.
void write_volume_label();
