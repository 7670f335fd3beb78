// Deleting members from a local regular-file archive by writing a new copy
// of what is kept and renaming it over the archive.
#pragma once

// Called by deletion with the archive open for update and its first record
// read.  For a local regular file that can be replaced (see replace_begin)
// it does the whole deletion and returns true: every member not named, and
// everything that is no member (the end of the archive and what follows
// it, records passed over unread, global extended headers), is copied byte
// for byte, from the file, into a new archive that takes the old one's
// name.  When the run meets something it cannot carry through (the archive
// ends inside a member, a record it cannot read), or nothing is to be
// deleted, the archive stays exactly as it was.  Returns false, having
// read nothing, for any other archive: it is rewritten in place.
bool delete_by_copy();
