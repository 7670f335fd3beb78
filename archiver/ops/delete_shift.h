// Deleting members from a local regular-file archive through a journaled
// move of the survivors, which a run stopped at any moment leaves for the
// next run to finish.
#pragma once

// Called by deletion with the archive open for update and its first record
// read.  For a local regular file beside which a journal can be made (see
// shift_prepare) it does the whole deletion and returns true: every member
// not named, and everything that is no member (the end of the archive and
// what follows it, records passed over unread, global extended headers),
// keeps its bytes unchanged and moves down over what is deleted.  When the
// run meets something it cannot carry through (the archive ends inside a
// member, a record it cannot read), or nothing is to be deleted, the
// archive stays exactly as it was.  Returns false, having read nothing,
// for any other archive: it is rewritten in place with signals held.
bool delete_by_shift();
