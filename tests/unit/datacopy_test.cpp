// The zero test, the buffer size and the sparse-source rule of the data
// copy, and the copy itself into real files.
#include "installer/datacopy.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "installer/copy.h"
#include "tests/unit/temp_dir.h"

namespace {

// One buffer for the zero test: length zero bytes, with a single nonzero byte at index nonzero_at
// unless that is negative. The expected answer is derived from these two fields alone.
struct zero_case {
    size_t length;
    long nonzero_at;  // -1: all zeros
};

TEST(DataCopy, FirstNonzeroByte)
{
    const zero_case cases[] = {
        {0, -1},      // nothing read: the sentinel answers at once
        {1, -1},   {1, 0},    {7, 6},    {8, -1},   {8, 7},   {9, 8},
        {16, 9},   {4096, -1}, {4096, 0}, {4096, 4095},
        {4095, -1},  // the sentinel sits inside the last word
        {4097, 4096}, {513, 512}, {100, 3},
    };
    for (const auto &c : cases) {
        // The two extra words leave at least 9 bytes behind the data for any length: 4095 / 8 + 2
        // is 513 words, or 4104 bytes. Storage made of uint64_t also keeps the buffer aligned for
        // reads of whole words.
        std::vector<uint64_t> words(c.length / 8 + 2, 0);
        // The fill below starts at length + 1, so the byte at index length is still zero at the
        // call. A scan of an all-zero buffer that ran on past that byte would meet 0xff and answer
        // too large an index.
        auto *bytes = reinterpret_cast<unsigned char *>(words.data());
        // Garbage past the data must not count.
        for (size_t i = c.length + 1; i < words.size() * 8; ++i)
            bytes[i] = 0xff;
        if (c.nonzero_at >= 0)
            bytes[c.nonzero_at] = 0x10;
        // A buffer without a nonzero byte answers its own length, so {8, -1} expects 8 while {8,
        // 7} expects 7.
        size_t expected = c.nonzero_at < 0 ? c.length : static_cast<size_t>(c.nonzero_at);
        EXPECT_EQ(first_nonzero_byte(bytes, c.length), expected)
            << "length " << c.length << " nonzero at " << c.nonzero_at;
    }
}

TEST(DataCopy, BufferSizeComesFromTheDestination)
{
    // Block sizes from 1 up to and including 4 MiB are taken as they are. Anything outside falls
    // back to 512 and is not clamped to the nearer bound: 4194305 gives 512, not 4194304.
    const struct {
        long blksize;
        size_t expected;
    } cases[] = {
        {4096, 4096}, {1, 1}, {0, 512}, {-1, 512},
        {4 * 1024 * 1024, 4 * 1024 * 1024},
        {4 * 1024 * 1024 + 1, 512},
        {65536, 65536},
    };
    for (const auto &c : cases) {
        // The braces zero the other fields, so the answer can depend on the block size alone.
        struct stat st{};
        st.st_blksize = c.blksize;
        EXPECT_EQ(data_buffer_size(st), c.expected) << c.blksize;
    }
}

TEST(DataCopy, SparseSourceRule)
{
    // A regular file is sparse when it has fewer blocks than its size divided by 512, rounded
    // down. 4096 / 512 is 8, so 8 blocks are dense and 7 are sparse; an empty file needs 0 blocks
    // and has 0.
    const struct {
        mode_t type;
        off_t size;
        blkcnt_t blocks;
        bool sparse;
    } cases[] = {
        {S_IFREG, 4096, 8, false},
        {S_IFREG, 4096, 7, true},
        {S_IFREG, 4095, 7, false},    // 4095 / 512 rounds down to 7
        {S_IFREG, 0, 0, false},
        {S_IFREG, 1 << 20, 0, true},
        {S_IFIFO, 1 << 20, 0, false},  // only regular files are judged
        {S_IFCHR, 1 << 20, 0, false},
    };
    for (const auto &c : cases) {
        struct stat st{};
        // The permission bits are mixed in so that the type has to be taken out of st_mode by its
        // mask; comparing the whole field with S_IFREG would fail here.
        st.st_mode = c.type | 0644;
        st.st_size = c.size;
        st.st_blocks = c.blocks;
        EXPECT_EQ(source_looks_sparse(st), c.sparse) << c.size << " " << c.blocks;
    }
}

class DataCopyFiles : public temp_dir_fixture {
protected:
    // The loop ends at end of file and on an error alike, so a file that cannot be opened reads as
    // an empty string.
    std::string read_all(const std::string &name)
    {
        std::string out;
        int fd = open(name.c_str(), O_RDONLY);
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    // Returns void because the ASSERT macros leave the function with a plain return. A failed
    // assertion ends only this helper, and the calling test goes on.
    void write_file(const std::string &name, const std::string &data)
    {
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }
};

TEST_F(DataCopyFiles, ModesOfOpeningTheDestination)
{
    copy_settings x;
    std::string src = path("src"), dst = path("dst");
    write_file(src, "hello");
    struct stat st;
    ASSERT_EQ(stat(src.c_str(), &st), 0);

    // Known absent: created with the given mode.
    bool absent = true;
    ASSERT_EQ(copy_file_data(src.c_str(), dst.c_str(), x, 0640, &absent, st), 0);
    EXPECT_EQ(read_all(dst), "hello");
    struct stat made;
    ASSERT_EQ(stat(dst.c_str(), &made), 0);
    // 0640 has no bit that the common umask 022 would clear, so the comparison holds whether or
    // not the umask is applied.
    EXPECT_EQ(made.st_mode & 07777, 0640u);

    // Existing: truncated in place, same inode.
    write_file(dst, "a much longer old text");
    // The old text is longer than the new one on purpose: without truncation the copy would leave
    // "helloh longer old text" behind.
    ASSERT_EQ(stat(dst.c_str(), &made), 0);
    absent = false;
    ASSERT_EQ(copy_file_data(src.c_str(), dst.c_str(), x, 0600, &absent, st), 0);
    struct stat again;
    ASSERT_EQ(stat(dst.c_str(), &again), 0);
    EXPECT_EQ(read_all(dst), "hello");
    EXPECT_EQ(again.st_ino, made.st_ino);
    EXPECT_FALSE(absent);
}

TEST_F(DataCopyFiles, ReplacedSourceIsSkipped)
{
    copy_settings x;
    std::string src = path("src"), other = path("other"), dst = path("dst");
    write_file(src, "one");
    write_file(other, "two");
    struct stat st;
    // st describes other while the copy opens src, just as if the source had been replaced between
    // the caller's stat and the open. Both files hold three bytes, so their size cannot tell them
    // apart.
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    bool absent = true;
    EXPECT_EQ(copy_file_data(src.c_str(), dst.c_str(), x, 0600, &absent, st), -1);
    EXPECT_NE(access(dst.c_str(), F_OK), 0);  // nothing was created
}

TEST_F(DataCopyFiles, FailuresAreReportedWithTheirNames)
{
    copy_settings x;
    std::string src = path("src");
    write_file(src, std::string(10000, 'q'));
    struct stat st;
    ASSERT_EQ(stat(src.c_str(), &st), 0);
    // absent is what the caller claims about the destination. The last row claims an existing file
    // that is not there, and the copy must fail instead of creating it.
    const struct {
        std::string dest;
        bool absent;
        std::string message;
    } cases[] = {
        // A device that takes no data: the write fails, not the open.
        {"/dev/full", false, "writing `/dev/full': No space left on device"},
        {path("missing/dst"), true, "cannot create regular file `" + path("missing/dst")
                                        + "': No such file or directory"},
        {path("not-there"), false, "cannot create regular file `" + path("not-there")
                                       + "': No such file or directory"},
    };
    for (const auto &c : cases) {
        // A fresh variable for each row, since the copy takes the flag by pointer and the row is
        // const.
        bool absent = c.absent;
        ::testing::internal::CaptureStderr();
        int rc = copy_file_data(src.c_str(), c.dest.c_str(), x, 0600, &absent, st);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1) << c.dest;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    ::testing::internal::CaptureStderr();
    bool absent = true;
    std::string missing = path("no-source");
    EXPECT_EQ(copy_file_data(missing.c_str(), path("d").c_str(), x, 0600, &absent, st), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open `" + missing + "' for reading: No such file or directory"),
              std::string::npos)
        << err;
}

TEST_F(DataCopyFiles, HolesFollowTheSparseMode)
{
    std::string src = path("src");
    {
        int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The file gets its 4 MiB length without any data being written; the single byte at 2 MiB
        // then leaves a hole on both sides, given a file system that supports holes.
        ASSERT_EQ(ftruncate(fd, 1 << 22), 0);
        ASSERT_EQ(pwrite(fd, "x", 1, 1 << 21), 1);
        close(fd);
    }
    struct stat st;
    ASSERT_EQ(stat(src.c_str(), &st), 0);
    const struct {
        sparse_kind mode;
        bool holes;
    } cases[] = {{SPARSE_NEVER, false}, {SPARSE_AUTO, true}, {SPARSE_ALWAYS, true}};
    for (const auto &c : cases) {
        copy_settings x;
        x.sparse_mode = c.mode;
        // The mode number in the name gives each round a destination that does not exist yet, as
        // absent claims.
        std::string dst = path("dst") + std::to_string(c.mode);
        bool absent = true;
        ASSERT_EQ(copy_file_data(src.c_str(), dst.c_str(), x, 0600, &absent, st), 0);
        struct stat out;
        ASSERT_EQ(stat(dst.c_str(), &out), 0);
        EXPECT_EQ(out.st_size, 1 << 22);
        // A fully written copy takes 4194304 / 512 = 8192 blocks and the limit is half of that,
        // 4096. The wide margin leaves room for file systems that allocate in larger units.
        EXPECT_EQ(out.st_blocks < (1 << 22) / 512 / 2, c.holes) << c.mode;
        // Holes read back as zeros, so the contents must agree in every mode.
        EXPECT_EQ(read_all(dst), read_all(src));
    }
}

}  // namespace
