// The check behind `install -C`: is the destination already what the
// installation would make it?
#pragma once

#include <sys/types.h>

// What an installed file ends up with besides its bytes.
struct installed_attributes {
    mode_t mode = 0;   // all twelve permission bits
    uid_t uid = 0;
    gid_t gid = 0;
};

// True when dest is a regular file (not a symbolic link), not the source
// file itself, with exactly the bytes of source (a regular file, links
// followed) and exactly the mode, owner and group in wanted.  Anything that
// cannot be examined gives false, so that the caller installs as usual.
bool destination_is_current(const char *source, const char *dest,
                            const installed_attributes &wanted);
