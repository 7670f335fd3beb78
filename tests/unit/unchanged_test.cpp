// The check behind install -C: only a destination that would come out of
// the installation exactly as it is counts as unchanged.
#include "installer/unchanged.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/unit/temp_dir.h"

namespace {

// How dst is made; the last two kinds ignore the row's destination bytes and mode.
enum dest_kind { REGULAR, SYMLINK_TO_TWIN, HARD_LINK_TO_SOURCE, MISSING };

struct unchanged_case {
    const char *what;
    std::string source;        // the source's bytes
    std::string dest;          // the destination's bytes
    mode_t dest_mode;
    dest_kind kind;
    bool source_is_fifo;
    // Shifting the wanted owner rather than the file's own spares the test a chown, which needs
    // privileges.
    int uid_offset;            // added to the destination's owner in the wanted record
    int gid_offset;
    bool expected;
};

const std::string big(200000, 'x');  // more than one buffer of the comparison

// In the row with the differing last byte, dropping one x and adding y keeps the size at 200000,
// so only reading to the end can tell the files apart.
const unchanged_case CASES[] = {
    {"identical", "abc\n", "abc\n", 0755, REGULAR, false, 0, 0, true},
    {"identical and empty", "", "", 0755, REGULAR, false, 0, 0, true},
    {"identical over several buffers", big, big, 0755, REGULAR, false, 0, 0, true},
    {"last byte of a long file differs", big, big.substr(1) + "y", 0755, REGULAR, false, 0, 0,
     false},
    {"same size, other bytes", "abc\n", "abd\n", 0755, REGULAR, false, 0, 0, false},
    {"longer destination", "abc\n", "abc\n\n", 0755, REGULAR, false, 0, 0, false},
    {"other mode", "abc\n", "abc\n", 0644, REGULAR, false, 0, 0, false},
    {"set-group-ID bit as well", "abc\n", "abc\n", 02755, REGULAR, false, 0, 0, false},
    {"other owner", "abc\n", "abc\n", 0755, REGULAR, false, 1, 0, false},
    {"other group", "abc\n", "abc\n", 0755, REGULAR, false, 0, 1, false},
    {"a link to an identical file", "abc\n", "abc\n", 0755, SYMLINK_TO_TWIN, false, 0, 0, false},
    {"the source itself", "abc\n", "", 0755, HARD_LINK_TO_SOURCE, false, 0, 0, false},
    {"no destination", "abc\n", "", 0755, MISSING, false, 0, 0, false},
    // Never opened: a FIFO would wait for a writer.
    {"a FIFO source", "", "", 0755, REGULAR, true, 0, 0, false},
};

class unchanged_destination : public temp_dir_fixture {
protected:
    void write(const std::string &name, const std::string &bytes, mode_t mode)
    {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before anything compares them. The mode is set afterwards because the umask limits the
        // mode at creation and a write may clear the set-group-ID bit.
        std::ofstream(path(name), std::ios::binary) << bytes;
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
};

TEST_F(unchanged_destination, only_when_nothing_would_change)
{
    for (const unchanged_case &c : CASES) {
        SCOPED_TRACE(c.what);
        std::string source = path("src"), dest = path("dst");
        // Rows reuse both names. A leftover entry would make mkfifo, symlink or link fail, and
        // writing through an old link would change its target instead. Failure is ignored, since
        // the first row finds nothing to remove.
        unlink(source.c_str());
        unlink(dest.c_str());
        if (c.source_is_fifo)
            ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);
        else
            write("src", c.source, 0600);
        switch (c.kind) {
        case REGULAR: write("dst", c.dest, c.dest_mode); break;
        case SYMLINK_TO_TWIN:
            write("twin", c.dest, c.dest_mode);
            ASSERT_EQ(symlink("twin", dest.c_str()), 0);
            break;
        case HARD_LINK_TO_SOURCE: ASSERT_EQ(link(source.c_str(), dest.c_str()), 0); break;
        case MISSING: break;
        }
        struct stat st;
        // stat follows the symlink, so that row takes its owner from the twin and differs from a
        // match only in being a link. With no destination, the source supplies the owner.
        ASSERT_EQ(stat(c.kind == MISSING ? source.c_str() : dest.c_str(), &st), 0);
        installed_attributes wanted;
        // The hard link shares the source's mode, 0600. Wanting 0755 there would give false for
        // the mode alone and hide whether the same file is recognised.
        wanted.mode = c.kind == HARD_LINK_TO_SOURCE ? (st.st_mode & 07777) : 0755;
        wanted.uid = st.st_uid + c.uid_offset;
        wanted.gid = st.st_gid + c.gid_offset;
        alarm(10);  // a blocked open fails the test instead of hanging it
        EXPECT_EQ(destination_is_current(source.c_str(), dest.c_str(), wanted), c.expected);
        // Cancels the pending alarm, which would otherwise kill a later test.
        alarm(0);
    }
}

}  // namespace
