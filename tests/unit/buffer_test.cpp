// The record buffer, the tape-movement fallbacks, remote-name recognition
// and the compression filters, driven through their interfaces on real
// files, pipes and compressor processes.

#include "archiver/format/buffer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/filter.h"
#include "archiver/format/layout.h"
#include "archiver/format/remote.h"
#include "archiver/format/tape.h"
#include "support/error.h"

#include "file_bytes.h"

namespace {

// A block whose every byte tells which block it is.
std::string pattern_block(int number) {
    std::string block(BLOCK_SIZE, static_cast<char>('A' + number % 26));
    // The fill letter repeats after 26 blocks, so blocks 1 and 27 are both full of B; the number
    // printed at the front tells them apart. For numbers of up to six digits snprintf writes nine
    // characters and a NUL, so the letters go on from byte 10.
    std::snprintf(block.data(), 16, "blk%06d", number);
    return block;
}

// The count is in blocks, not bytes: zero_blocks(2) is the 1024 zero bytes of an end marker. The
// length is given explicitly, so the NULs count as contents when strings are compared.
std::string zero_blocks(std::size_t count) { return std::string(count * BLOCK_SIZE, '\0'); }

// Runs `body` with standard output on `file`.
template <typename Body>
void with_stdout_on(const std::string& file, Body body) {
    // Text already buffered must leave for the old standard output before descriptor 1 changes, or
    // it would end up in the file.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    body();
    // What the body left in the stdio buffer belongs to the file, so it is flushed while
    // descriptor 1 still points there. Only then is the saved descriptor put back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

// Gives each test a scratch directory and a reset archiver. The settings, the record buffer and
// the failure status are globals of the process, so a test that changes them in a loop has to put
// them back itself between its cases. The usual course is use_archive to choose the file and
// record size, then write_blocks, then read_all_blocks or a look at the raw file.
class BufferTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/buffer_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        base_reset_for_tests();
        // The rate in the totals line is worked out from this time; the totals test moves it an
        // hour ahead to make the rate unknown.
        clock_gettime(CLOCK_REALTIME, &writable_settings.start_time);
        buffer_reset_for_tests();
        // This is the prefix that the expected messages below start with, as in "stowa: Unexpected
        // EOF in archive".
        diag_program_name = "stowa";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const char* name) const { return dir + "/" + name; }

    void use_archive(const std::string& name, int blocking_factor = 20) {
        // The setting holds bare character pointers, so the name is first copied into the list.
        // List elements stay where they are as more are added; a vector could move its strings and
        // leave earlier pointers dangling.
        names.push_back(name);
        writable_settings.archive_names = {names.back().c_str()};
        writable_settings.blocking_factor = blocking_factor;
        // The two settings describe the same size and have to agree: a factor of 20 gives 20 * 512
        // = 10240 bytes. The largest factor used here, 8388607, gives 4294966784, which still fits
        // in 32 bits.
        writable_settings.record_size = static_cast<std::uint32_t>(blocking_factor) * BLOCK_SIZE;
    }

    // Writes the given blocks through the buffer and closes the archive.
    static void write_blocks(const std::vector<std::string>& blocks) {
        // Shows the writing protocol: cursor_block gives the place for the next block, the caller
        // fills it, and advance_past commits it. The function must return void because ASSERT_NE
        // leaves by a plain return.
        buffer_open(open_for_writing);
        for (const std::string& bytes : blocks) {
            archive_block* block = cursor_block();
            ASSERT_NE(block, nullptr);
            std::memcpy(block, bytes.data(), BLOCK_SIZE);
            advance_past(block);
        }
        // The marker has to come before the close. It adds the two zero blocks, and the last
        // record is then filled up with zeros.
        write_end_marker();
        buffer_close();
    }

    // Reads every block up to the end of the archive.
    static std::vector<std::string> read_all_blocks() {
        std::vector<std::string> blocks;
        buffer_open(open_for_reading);
        // A null block means the end of the archive, not an end marker. Zero blocks are returned
        // like any others, so the result also holds the marker and the padding.
        while (archive_block* block = cursor_block()) {
            // The bytes are copied at once, with an explicit length because a block may contain
            // NULs. The block itself lies in the record area, which the next record overwrites.
            blocks.emplace_back(block_bytes(block), BLOCK_SIZE);
            advance_past(block);
        }
        buffer_close();
        return blocks;
    }

    std::string dir;
    std::list<std::string> names;   // stable storage for archive names
};

// --- writing and reading back ------------------------------------------------

TEST_F(BufferTest, WrittenBlocksComeBackInWholeRecords) {
    struct Case {
        int blocking_factor;
        int data_blocks;
        std::size_t file_size;   // data, two zero blocks, padded to records
    };
    // The size is the data plus two blocks, rounded up to whole records. With factor 4 and 10 data
    // blocks that is 12 blocks, exactly three records; with factor 20 and 19 data blocks it is 21,
    // which rounds up to 40.
    const Case cases[] = {
        {1, 1, 3 * BLOCK_SIZE},     // each block is its own record
        {20, 1, 20 * BLOCK_SIZE},   // one 10240-byte record
        {20, 18, 20 * BLOCK_SIZE},  // the marker just fits
        {20, 19, 40 * BLOCK_SIZE},  // the second zero block starts a record
        {4, 10, 12 * BLOCK_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blocking factor " + std::to_string(c.blocking_factor) + ", " +
                     std::to_string(c.data_blocks) + " blocks");
        std::string name = path(("a" + std::to_string(c.blocking_factor) + "_" +
                                 std::to_string(c.data_blocks)).c_str());
        use_archive(name, c.blocking_factor);
        std::vector<std::string> data;
        for (int i = 0; i < c.data_blocks; ++i) data.push_back(pattern_block(i));
        write_blocks(data);
        // The count covers this archive alone, although earlier rows wrote records too. For factor
        // 4 and 10 blocks it is 6144 / 2048 = 3.
        EXPECT_EQ(archive_buffer.record_write_count, c.file_size / run_settings.record_size);

        std::string bytes = read_file(name);
        ASSERT_EQ(bytes.size(), c.file_size);
        std::string expected;
        for (const std::string& block : data) expected += block;
        // Marker and padding are both zeros, so one run covers them: with 19 data blocks in 40, it
        // is 21 blocks long.
        expected += zero_blocks(c.file_size / BLOCK_SIZE - data.size());
        EXPECT_EQ(bytes, expected);

        std::vector<std::string> back = read_all_blocks();
        // The blocks read back match the whole file and not just the data, since the buffer passes
        // zero blocks on without interpreting them.
        ASSERT_EQ(back.size(), c.file_size / BLOCK_SIZE);
        for (int i = 0; i < c.data_blocks; ++i) EXPECT_EQ(back[i], data[i]) << "block " << i;
    }
}

// The old file is a hundred records long and the new archive only one. The comparison is with the
// whole file, so any old bytes left behind the new record would show.
TEST_F(BufferTest, NewArchiveReplacesAnOldOneWithOrWithoutVerify) {
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "plain");
        std::string name = path("old");
        write_file(name, std::string(100 * 10240, 'o'));
        use_archive(name);
        writable_settings.verify = verify;
        write_blocks({pattern_block(7)});
        EXPECT_EQ(read_file(name), pattern_block(7) + zero_blocks(19));
    }
}

// Reads nine data blocks in records of four. The block number runs on across records, while the
// room starts again at each one: block 5 is the second of its record, so 4 - 5 % 4 = 3 blocks are
// left, itself included.
TEST_F(BufferTest, CursorBlockNumberAndRoomFollowTheCursor) {
    use_archive(path("numbers"), 4);
    std::vector<std::string> data;
    for (int i = 0; i < 9; ++i) data.push_back(pattern_block(i));
    write_blocks(data);

    buffer_open(open_for_reading);
    for (std::uint64_t n = 0; n < 9; ++n) {
        archive_block* block = cursor_block();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(cursor_block_number(), n);
        EXPECT_EQ(room_after(block), (4 - n % 4) * BLOCK_SIZE);
        EXPECT_EQ(std::string(block_bytes(block), BLOCK_SIZE), data[n]);
        advance_past(block);
    }
    buffer_close();
}

// One cursor_block call is enough for several blocks, because the blocks of a record lie next to
// each other in memory. The caller may fill as much as room_after reports before advancing.
TEST_F(BufferTest, AdvancingSeveralBlocksAtOnce) {
    use_archive(path("multi"), 20);
    buffer_open(open_for_writing);
    archive_block* block = cursor_block();
    ASSERT_EQ(room_after(block), 20 * BLOCK_SIZE);
    std::memset(block, 'x', 5 * BLOCK_SIZE);
    // advance_past takes the last block used, not the first free one. Five blocks were filled, so
    // this is the block four after the first, and the cursor then stands at number 5.
    advance_past(block_after(block, 4));
    EXPECT_EQ(cursor_block_number(), 5u);
    write_end_marker();
    buffer_close();
    std::string bytes = read_file(path("multi"));
    ASSERT_EQ(bytes.size(), 20 * BLOCK_SIZE);
    EXPECT_EQ(bytes.substr(0, 5 * BLOCK_SIZE), std::string(5 * BLOCK_SIZE, 'x'));
    // Of the 15 zero blocks two are the end marker and 13 are padding up to the record's end.
    EXPECT_EQ(bytes.substr(5 * BLOCK_SIZE), zero_blocks(15));
}

TEST_F(BufferTest, AdvancingBeyondTheRecordStopsTheProgram) {
    use_archive(path("beyond"), 2);
    // The record has two blocks, so the block two after the first lies just outside it, and
    // passing it would put the cursor beyond the buffer. The statement runs in a child process;
    // the empty pattern accepts any message, so only the abnormal end is checked.
    EXPECT_DEATH(
        {
            buffer_open(open_for_writing);
            archive_block* block = cursor_block();
            advance_past(block_after(block, 2));
        },
        "");
}

// --- the member-data stream ---------------------------------------------------

// The data of a member that spans `blocks` pattern blocks, its first `size`
// bytes, and the block after it, as read back through the stream.
struct stream_read {
    std::string data;
    std::vector<std::size_t> pieces;
    std::string next_block;
};

// Reads a member through the stream: begin states its size, next hands out pieces until it returns
// false, and end closes the member. A piece points into the record buffer, so it can never reach
// across a record's end, whatever the caller is ready to take.
TEST_F(BufferTest, MemberDataComesInPiecesUpToEachRecordsEnd) {
    struct Case {
        int blocking_factor;
        std::uint64_t size;
        // The largest piece the caller accepts; SIZE_MAX leaves the record's end and the data's
        // end as the only limits.
        std::size_t most;
        std::vector<std::size_t> pieces;
    };
    // With records of 2048 bytes, 3000 bytes come as 2048 and then 952. With a limit of 512 they
    // come as five pieces of 512, which make 2560, and a last one of 440.
    const Case cases[] = {
        {4, 1500, SIZE_MAX, {1500}},            // inside the first record
        {4, 3000, SIZE_MAX, {2048, 952}},       // the record ends inside the data
        {4, 3000, 512, {512, 512, 512, 512, 512, 440}},
        {1, 1024, SIZE_MAX, {512, 512}},        // one block per record
        {4, 0, SIZE_MAX, {}},                   // no data: nothing is taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blocking factor " + std::to_string(c.blocking_factor) + ", size " +
                     std::to_string(c.size) + ", most " + std::to_string(c.most));
        // Rounds up to whole blocks: 3000 bytes take (3000 + 511) / 512 = 6 blocks, and 0 bytes
        // take none.
        std::uint64_t data_blocks = (c.size + BLOCK_SIZE - 1) / BLOCK_SIZE;
        std::vector<std::string> blocks;
        // The loop includes data_blocks itself, so one block more than the data is written. It
        // plays the part of the next header and shows where the cursor stands after the member.
        for (std::uint64_t i = 0; i <= data_blocks; ++i) blocks.push_back(pattern_block(int(i)));
        use_archive(path(("r" + std::to_string(c.blocking_factor) + "_" +
                          std::to_string(c.size) + "_" + std::to_string(c.most)).c_str()),
                    c.blocking_factor);
        write_blocks(blocks);

        buffer_open(open_for_reading);
        member_data_cursor data = member_data_begin("m", c.size, END_REPORTED);
        member_data_piece piece;
        std::string bytes;
        std::vector<std::size_t> sizes;
        while (member_data_next(&data, &piece, c.most)) {
            bytes.append(piece.bytes, piece.size);
            sizes.push_back(piece.size);
        }
        member_data_end();
        EXPECT_EQ(sizes, c.pieces);
        std::string expected;
        for (std::uint64_t i = 0; i < data_blocks; ++i) expected += blocks[i];
        // Six blocks lie in the archive for 3000 bytes, but the stream must hand out only the 3000
        // and none of the 72 bytes of padding.
        EXPECT_EQ(bytes, expected.substr(0, c.size));
        // next returns false both when the data is complete and when the archive stops short; this
        // flag is what tells the two apart.
        EXPECT_FALSE(data.archive_ended);
        // The padding of the last block is consumed with it.
        archive_block* after = cursor_block();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(std::string(block_bytes(after), BLOCK_SIZE), blocks[data_blocks]);
        buffer_close();
        EXPECT_EQ(run_failures.exit_status, 0);
    }
}

// The policy given to member_data_begin decides what an early end costs: END_REPORTED prints a
// message and sets status 2, END_TO_CALLER only leaves the flag in the cursor, and END_FATAL ends
// the run.
TEST_F(BufferTest, ArchiveEndingInsideMemberDataCostsWhatThePolicySays) {
    // Two blocks of data where the member claims eight.
    std::string name = path("cut");
    // The file holds 1024 bytes, less than one record of 10240, so the first record is already
    // short and the next read finds the end.
    write_file(name, pattern_block(0) + pattern_block(1));
    use_archive(name);
    struct Case {
        archive_end_policy policy;
        const char* message;
        int status;
    };
    // The order of the rows counts: the message is printed once a run, so the row that expects it
    // has to be the first to report.
    const Case cases[] = {
        {END_REPORTED, "stowa: Unexpected EOF in archive\n", 2},
        {END_TO_CALLER, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        run_failures.exit_status = 0;
        buffer_open(open_for_reading);
        member_data_cursor data = member_data_begin(nullptr, 8 * BLOCK_SIZE, c.policy);
        member_data_piece piece;
        std::size_t taken = 0;
        // Capturing starts after the open, so only what the stream says while it is read is
        // compared.
        testing::internal::CaptureStderr();
        while (member_data_next(&data, &piece)) taken += piece.size;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(taken, 2 * BLOCK_SIZE);
        EXPECT_TRUE(data.archive_ended);
        // The member claims eight blocks and two were there, so 4096 - 1024 = 3072 bytes are still
        // owed. A caller under END_TO_CALLER can learn from this how much is missing.
        EXPECT_EQ(data.remaining, 6 * BLOCK_SIZE);
        EXPECT_EQ(run_failures.exit_status, c.status);
        buffer_close();
    }
    // The end is said once a run: another reader meeting it says nothing
    // more, and the status stays what the first made it.
    run_failures.exit_status = 0;
    buffer_open(open_for_reading);
    member_data_cursor again = member_data_begin(nullptr, 8 * BLOCK_SIZE, END_REPORTED);
    member_data_piece piece;
    testing::internal::CaptureStderr();
    while (member_data_next(&again, &piece)) {
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(again.archive_ended);
    // The status was set back to 0 before this read, so the 2 comes from the second reader: the
    // message is held back after the first time, but the status is still raised.
    EXPECT_EQ(run_failures.exit_status, 2);
    buffer_close();
    // Fatal: reported, and the run ends, passing over as well as reading.
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skip" : "read");
        archive_buffer.end_reported = false;  // a run of its own
        // The statement runs in a child process, so the parent's buffer and status are not changed
        // by it. If the fatal policy failed to end the run, the child would reach its own exit
        // with 0 and the test would fail.
        EXPECT_EXIT(
            {
                buffer_open(open_for_reading);
                member_data_cursor data = member_data_begin(nullptr, 8 * BLOCK_SIZE, END_FATAL);
                member_data_piece piece;
                if (skip) member_data_skip(&data);
                while (member_data_next(&data, &piece)) {
                }
                _exit(0);
            },
            testing::ExitedWithCode(2), "Unexpected EOF in archive");
    }
}

TEST_F(BufferTest, SkippedDataLandsOnTheNextHeaderAndTracksWhatIsLeft) {
    // 30 data blocks and the header after them, in records of 4 blocks:
    // without volumes whole records are passed by seeking, with volumes
    // every record is read and the member's bytes left are tracked.
    std::vector<std::string> blocks;
    // Blocks 0 to 29 are the data and block 30 stands for the header of the next member.
    for (int i = 0; i <= 30; ++i) blocks.push_back(pattern_block(i));
    for (bool volumes : {false, true}) {
        SCOPED_TRACE(volumes ? "multi-volume" : "single volume");
        use_archive(path(volumes ? "skip_m" : "skip"), 4);
        writable_settings.multi_volume = false;
        write_blocks(blocks);
        // The archive is written as a single volume in both rounds, and the option is turned on
        // only for reading, which is where the way of skipping differs.
        writable_settings.multi_volume = volumes;
        buffer_open(open_for_reading);
        // The size, 15260 bytes, ends inside the 30th block. The skip must still pass that whole
        // block to land on the header.
        std::uint64_t size = 30 * BLOCK_SIZE - 100;
        member_data_cursor data = member_data_begin("m", size, END_FATAL);
        member_data_piece piece;
        // One block is taken first, so the skip begins inside a record and not at its start. This
        // also loads record 0 before the count is noted.
        ASSERT_TRUE(member_data_next(&data, &piece, BLOCK_SIZE));
        std::uint64_t reads_before = archive_buffer.record_read_count;
        member_data_skip(&data);
        EXPECT_EQ(data.remaining, 0u);
        archive_block* after = cursor_block();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(std::string(block_bytes(after), BLOCK_SIZE), blocks[30]);
        // Block 30 is the third block of record 7, as 30 = 7 * 4 + 2. The number must be right
        // even when records were passed by seeking.
        EXPECT_EQ(cursor_block_number(), 30u);
        // Records 1 to 7 hold the rest; the one with the header is read.
        EXPECT_EQ(archive_buffer.record_read_count - reads_before, 7u);
        if (volumes) {
            ASSERT_NE(archive_buffer.multivol_member_name, nullptr);
            EXPECT_STREQ(archive_buffer.multivol_member_name, "m");
            EXPECT_EQ(archive_buffer.multivol_member_total, size);
            // Under multi-volume the buffer keeps its own copy of the member's progress, which has
            // to reach zero together with the cursor's.
            EXPECT_EQ(archive_buffer.multivol_member_remaining, 0u);
        }
        member_data_end();
        // Ending the member clears the name, so records exchanged later are not taken for a part
        // of it.
        EXPECT_EQ(archive_buffer.multivol_member_name, nullptr);
        buffer_close();
        writable_settings.multi_volume = false;
    }
}

// Output works like input with the roles turned round: member_output_next offers room in the
// buffer, the caller fills it, and member_output_take commits it. When the data cannot be
// supplied, member_output_pad writes zeros for all that remains of the size already promised.
TEST_F(BufferTest, WrittenMemberDataIsPaddedToWholeBlocksAfterAnyFailure) {
    // A member of 3000 bytes written in records of 4 blocks: its first
    // piece is the first record.  It is filled whole, in part (the file
    // shrank), or not at all (the read failed); what is missing is zeros,
    // and the member keeps its six blocks.
    struct Case {
        const char* label;
        std::size_t filled;     // of the first piece; SIZE_MAX: all of it
        bool taken;             // the first piece was filled and taken
        bool ignore_failures;
        const char* message;
        int status;
    };
    // The shortage is counted against the whole member, not the piece: 3000 - 1000 = 2000 bytes.
    // ignore_failed_read changes only the exit status, not the message. Where nothing was read
    // there is no message, as padding alone says nothing.
    const Case cases[] = {
        {"whole", SIZE_MAX, true, false, "", 0},
        {"shrank", 1000, true, false,
         "stowa: f: File shrank by 2000 bytes; padding with zeros\n", 2},
        {"shrank, ignored", 1000, true, true,
         "stowa: f: File shrank by 2000 bytes; padding with zeros\n", 0},
        {"unread", 0, false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = path("w");
        use_archive(name, 4);
        run_failures.exit_status = 0;
        writable_settings.ignore_failed_read = c.ignore_failures;
        buffer_open(open_for_writing);
        member_data_cursor out = member_data_begin("f", 3000, END_FATAL);
        member_data_piece piece;
        ASSERT_TRUE(member_output_next(&out, &piece));
        // The member is 3000 bytes long but the record ends after 2048, so the first piece is the
        // full record and the second has 952 bytes.
        ASSERT_EQ(piece.size, 4 * BLOCK_SIZE);
        std::size_t filled = c.filled == SIZE_MAX ? piece.size : c.filled;
        std::memset(piece.bytes, 'd', filled);
        testing::internal::CaptureStderr();
        // A piece that was never filled must not be taken. Padding from here starts at the
        // member's first byte, so all six blocks come out as zeros.
        if (!c.taken) {
            member_output_pad(&out);
        } else {
            // The piece is taken whole even when only a part of it was filled.
            // member_output_shrank is then told how many bytes were real, and the rest of the
            // piece must reach the archive as zeros.
            member_output_take(&out, piece);
            if (filled < piece.size) {
                member_output_shrank(&out, piece, filled, "f");
                member_output_pad(&out);
            }
            // After a pad nothing of the member is left, so this loop runs only for the member
            // that was filled whole, where it writes the last 952 bytes.
            while (member_output_next(&out, &piece)) {
                std::memset(piece.bytes, 'e', piece.size);
                member_output_take(&out, piece);
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(run_failures.exit_status, c.status);
        member_data_end();
        // The header after the member lands on its seventh block.
        archive_block* next = cursor_block();
        // This write depends on the padding: if the member had taken fewer than its six blocks,
        // the header would land too early and readers would take it for data.
        std::memcpy(next, pattern_block(9).data(), BLOCK_SIZE);
        advance_past(next);
        write_end_marker();
        buffer_close();

        // For the whole member the parts are 2048 + 952 + 72 = 3072 bytes, which is six blocks.
        // With 1000 bytes filled, the zeros run from byte 1000 to 3072.
        std::string expected;
        if (!c.taken)
            expected = zero_blocks(6);
        else if (filled < 4 * BLOCK_SIZE)
            expected = std::string(filled, 'd') + std::string(6 * BLOCK_SIZE - filled, '\0');
        else
            expected = std::string(2048, 'd') + std::string(952, 'e') + std::string(72, '\0');
        expected += pattern_block(9);
        // Only the member and the block after it are compared; the end marker and the record's
        // padding follow in the file.
        EXPECT_EQ(read_file(name).substr(0, expected.size()), expected);
    }
    writable_settings.ignore_failed_read = false;
}

// --- short reads, reblocking and record-size detection ----------------------

TEST_F(BufferTest, ShortFileIsOneShortRecordAndReportsItsSize) {
    std::string name = path("three");
    write_file(name, pattern_block(0) + pattern_block(1) + pattern_block(2));
    use_archive(name);
    // The record size is reported only to a verbose run, as the next test shows.
    writable_settings.verbose = 1;
    testing::internal::CaptureStderr();
    std::vector<std::string> blocks = read_all_blocks();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2], pattern_block(2));
    // The size is the one found in the file, 3 blocks, and not the 20 that were set.
    EXPECT_EQ(err, "stowa: Record size = 3 blocks\n");
}

TEST_F(BufferTest, RecordSizeIsReportedOnlyWhenItMatters) {
    struct Case {
        const char* label;
        std::size_t bytes;
        int verbose;
        bool read_full;
        const char* expected;
    };
    // The report appears only for a verbose run in which the first record is shorter than set and
    // reblocking is off. Each row takes away one of these conditions, or has a tail that makes the
    // reader go on to the end of the file.
    const Case cases[] = {
        {"full record", 20 * BLOCK_SIZE, 1, false, ""},
        {"not verbose", 3 * BLOCK_SIZE, 0, false, ""},
        {"-B reblocks", 3 * BLOCK_SIZE, 1, true, ""},
        // The read that completed the record returned end of file.
        {"unaligned tail", 2 * BLOCK_SIZE + 100, 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = path("size");
        write_file(name, std::string(c.bytes, 'q'));
        use_archive(name);
        writable_settings.verbose = c.verbose;
        writable_settings.read_full_records = c.read_full;
        testing::internal::CaptureStderr();
        read_all_blocks();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST_F(BufferTest, TrailingPartBlockBeforeEndOfFileIsDropped) {
    std::string name = path("tail");
    // These are 2 * 512 + 100 = 1124 bytes. The last 100 cannot make a block, so two blocks come
    // back and no error is raised.
    write_file(name, pattern_block(0) + pattern_block(1) + std::string(100, 'z'));
    use_archive(name);
    std::vector<std::string> blocks = read_all_blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1], pattern_block(1));
}

// Feeds `chunks` into a pipe that becomes standard input, one write each.
class PipeInput {
public:
    // Forks a writer and puts the pipe's read end on descriptor 0. The object has to live until
    // the reading is over, since its destructor gives standard input back.
    explicit PipeInput(const std::vector<std::string>& chunks) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        writer = fork();
        if (writer == 0) {
            // The writer must not hold the read end itself, or its writes could block for ever
            // once the parent has stopped reading.
            close(fds[0]);
            for (const std::string& chunk : chunks) {
                if (write(fds[1], chunk.data(), chunk.size()) !=
                    static_cast<ssize_t>(chunk.size()))
                    _exit(1);
                usleep(2000);   // lets the reader see each chunk alone
            }
            // _exit keeps the forked copy from running the test program's exit handlers and from
            // flushing its inherited stdio buffers a second time.
            _exit(0);
        }
        // The parent gives up its copy of the write end; as long as it stayed open, the reader
        // would never see the end of the input.
        close(fds[1]);
        saved_stdin = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
    }
    ~PipeInput() {
        // Putting the old input back closes the last read end of the pipe. This must come before
        // the wait: a writer that still has data then fails with a broken pipe instead of
        // blocking, and waitpid can return.
        dup2(saved_stdin, 0);
        close(saved_stdin);
        int status;
        waitpid(writer, &status, 0);
    }

private:
    pid_t writer;
    int saved_stdin;
};

// Each read from the pipe may return a single block. Without reblocking this would give 45 short
// records; with it, 45 blocks make records of 20, 20 and 5.
TEST_F(BufferTest, StandardInputIsAlwaysReblockedIntoWholeRecords) {
    std::vector<std::string> chunks;
    std::string all;
    for (int i = 0; i < 45; ++i) {
        chunks.push_back(pattern_block(i));
        all += chunks.back();
    }
    PipeInput input(chunks);
    use_archive("-");
    buffer_open(open_for_reading);
    // The option was not set by the test; opening standard input for reading turns reblocking on
    // by itself.
    EXPECT_TRUE(archive_buffer.read_full_records);
    std::string got;
    std::vector<std::size_t> record_blocks;
    while (archive_block* block = cursor_block()) {
        // Each record is loaded at the start of the same area, so a cursor there marks a new
        // record, and the room from there is the record's whole size.
        if (block == archive_buffer.record_area)
            record_blocks.push_back(room_after(block) / BLOCK_SIZE);
        got.append(block_bytes(block), BLOCK_SIZE);
        advance_past(block);
    }
    buffer_close();
    EXPECT_EQ(got, all);
    EXPECT_EQ(record_blocks, (std::vector<std::size_t>{20, 20, 5}));
}

TEST_F(BufferTest, ReblockingAcceptsPiecesThatSplitBlocks) {
    std::string all;
    for (int i = 0; i < 4; ++i) all += pattern_block(i);
    // The pieces are 700, 300 and 1048 bytes and break at 700 and 1000, neither a multiple of 512.
    // Together they are the 2048 bytes of one record.
    std::vector<std::string> chunks = {all.substr(0, 700), all.substr(700, 300),
                                       all.substr(1000)};
    PipeInput input(chunks);
    use_archive("-", 4);
    std::vector<std::string> blocks = read_all_blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[3], pattern_block(3));
}

TEST_F(BufferTest, UnalignedDataWithoutReblockingStopsTheRun) {
    // A fifo as the archive: reads come in the writer's pieces, and without
    // -B a piece that is not a whole number of blocks cannot be kept.
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    use_archive(fifo);
    // The writer sends 1000 bytes, which is 512 + 488, and pauses before it sends more, so the
    // reader gets that piece alone. The parentheses in the pattern are escaped because it is a
    // regular expression.
    EXPECT_EXIT(
        {
            pid_t writer = fork();
            if (writer == 0) {
                int fd = open(fifo.c_str(), O_WRONLY);
                std::string piece(1000, 'u');
                if (write(fd, piece.data(), piece.size()) < 0) _exit(1);
                usleep(20000);
                if (write(fd, piece.data(), piece.size()) < 0) _exit(1);
                _exit(0);
            }
            read_all_blocks();
            _exit(0);
        },
        testing::ExitedWithCode(2), "Unaligned block \\(1000 bytes\\) in archive");
}

// --- read errors ---------------------------------------------------------------

// A read double: the first `good` reads return whole records of zeros, the
// next `failures` reads fail with EIO, then whole records again.
int reads_good = 0;
// Number of failing reads that follow the good ones.
int reads_failing = 0;
// Number of calls made so far. It has to be set to 0 before each case, as the double finds its
// place in the script by it.
int reads_done = 0;

// Replaces the read of the archive through archive_buffer_hooks. With one good read and 11 failing
// ones, call 0 succeeds, calls 1 to 11 fail and call 12 succeeds again. It never reports the end
// of the file, so callers must stop after a fixed number of blocks.
ssize_t flaky_read(int, void* buffer, std::size_t size) {
    int n = reads_done++;
    if (n >= reads_good && n < reads_good + reads_failing) {
        errno = EIO;
        return -1;
    }
    std::memset(buffer, 0, size);
    return static_cast<ssize_t>(size);
}

TEST_F(BufferTest, ReadErrorsAreRetriedUpToTheLimit) {
    struct Case {
        int good;
        int failing;
        int exit_code;         // -1: the run goes on
        const char* message;
    };
    // A failure of the very first read ends the run at once. After a good read, errors are
    // retried: 11 in a row are survived and the 12th is fatal.
    const Case cases[] = {
        {0, 1, 2, "At beginning of tape, quitting now"},
        {1, 11, -1, "Cannot read: Input/output error"},   // 11 retried errors
        {1, 12, 2, "Too many errors, quitting"},          // the 12th stops
    };
    std::string name = path("flaky");
    // The file has to exist for the open to succeed, but its contents do not matter, as the
    // records come from the double.
    write_file(name, "");
    use_archive(name);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.good) + " good, " + std::to_string(c.failing) + " bad");
        reads_good = c.good;
        reads_failing = c.failing;
        reads_done = 0;
        archive_buffer_hooks.read_archive = flaky_read;
        if (c.exit_code >= 0) {
            // The counters are changed in a child process here, so the parent's copies stay at the
            // values set above.
            EXPECT_EXIT(
                {
                    buffer_open(open_for_reading);
                    for (int i = 0; i < 2 * 20; ++i) advance_past(cursor_block());
                    _exit(0);
                },
                testing::ExitedWithCode(c.exit_code), c.message);
            continue;
        }
        testing::internal::CaptureStderr();
        buffer_open(open_for_reading);
        // Forty blocks are two records. The first comes from the good read, and asking for the
        // second runs into the failures.
        for (int i = 0; i < 2 * 20; ++i) advance_past(cursor_block());
        buffer_close();
        std::string err = testing::internal::GetCapturedStderr();
        // The run went on and delivered its data, but errors that were overcome by retrying still
        // leave status 2.
        EXPECT_EQ(run_failures.exit_status, 2);
        std::size_t count = 0;
        // Counts the messages by searching again from one character after each hit; there must be
        // one for each failed read.
        for (std::size_t at = err.find(c.message); at != std::string::npos;
             at = err.find(c.message, at + 1))
            ++count;
        EXPECT_EQ(count, static_cast<std::size_t>(c.failing)) << err;
    }
}

// --- checkpoints, /dev/null, identity, totals -----------------------------

TEST_F(BufferTest, NullDeviceCountsRecordsAndCheckpointsWithoutWriting) {
    // With one block per record, the 19 data blocks and the two of the end marker are 21 records,
    // so the checkpoints at 10 and 20 are both passed.
    use_archive("/dev/null", 1);
    writable_settings.checkpoint = true;
    std::vector<std::string> data;
    for (int i = 0; i < 19; ++i) data.push_back(pattern_block(i));
    testing::internal::CaptureStderr();
    write_blocks(data);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(archive_buffer.archive_is_dev_null);
    // Records and bytes are counted as if they had been written, so totals and checkpoints work on
    // the null device too.
    EXPECT_EQ(archive_buffer.record_write_count, 21u);
    EXPECT_EQ(archive_buffer.bytes_written_volume, 21.0 * BLOCK_SIZE);
    EXPECT_EQ(err, "stowa: Write checkpoint 10\nstowa: Write checkpoint 20\n");
}

TEST_F(BufferTest, ReadCheckpointsCountRecordExchanges) {
    std::string name = path("ten");
    write_file(name, zero_blocks(25));
    use_archive(name, 1);
    writable_settings.checkpoint = true;
    testing::internal::CaptureStderr();
    read_all_blocks();
    // 25 records and the read that found the end.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "stowa: Read checkpoint 10\nstowa: Read checkpoint 20\n");
}

TEST_F(BufferTest, IdentityIsKnownOnlyForRegularFiles) {
    std::string name = path("ident");
    use_archive(name);
    buffer_open(open_for_writing);
    // The identity is copied while the archive is still open, and compared after the close with
    // the file that then has the name.
    archive_identity written = archive_buffer.identity;
    EXPECT_FALSE(archive_buffer.archive_is_dev_null);
    write_end_marker();
    buffer_close();
    // The new archive is made under no name and given the archive's at
    // the end: the identity is that of the file that bears it then.
    struct stat status;
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    EXPECT_EQ(written.device, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(written.inode, static_cast<std::uint64_t>(status.st_ino));

    use_archive("/dev/null");
    buffer_open(open_for_writing);
    // A device has no identity worth keeping, so the field is zero and no input file is mistaken
    // for the archive.
    EXPECT_EQ(archive_buffer.identity.device, 0u);
    write_end_marker();
    buffer_close();
}

TEST_F(BufferTest, TotalsLineShowsExactAndShortForms) {
    use_archive("/dev/null");
    // 200 blocks and the two of the end marker are 202, which rounds up to 11 records of 20. That
    // gives 112640 bytes, and 112640 / 1024 = 110.
    write_blocks(std::vector<std::string>(200, pattern_block(1)));
    testing::internal::CaptureStderr();
    report_totals();
    std::string err = testing::internal::GetCapturedStderr();
    // 11 records of 10240 bytes, and some rate.
    EXPECT_EQ(err.rfind("Total bytes written: 112640 (110kB, ", 0), 0u) << err;
    // The rate differs from run to run, so only the text around it is checked: the start of the
    // line, its end, and that no question mark stands for an unknown rate.
    EXPECT_EQ(err.substr(err.size() - 5), "B/s)\n") << err;
    EXPECT_EQ(err.find('?'), std::string::npos) << err;

    // No time has passed (a clock that went back): the rate is unknown.
    writable_settings.start_time.tv_sec += 3600;
    testing::internal::CaptureStderr();
    report_totals();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Total bytes written: 112640 (110kB, ?B/s)\n");
}

// --- opening failures ----------------------------------------------------------

TEST_F(BufferTest, OpeningRefusesImpossibleRequests) {
    struct Case {
        const char* label;
        // The lambdas in the table capture nothing, so each converts to this plain function
        // pointer.
        void (*arrange)();
        archive_open_mode mode;
        const char* message;
    };
    // In these rows the open is refused because of the settings or the name alone, or fails on an
    // archive that cannot be reached. Each one ends the run with status 2.
    const Case cases[] = {
        {"no name", [] { writable_settings.archive_names.clear(); }, open_for_reading,
         "No archive name given"},
        {"record size 0", [] { writable_settings.record_size = 0; }, open_for_reading,
         "Invalid value for record_size"},
        {"verify multi-volume",
         [] { writable_settings.multi_volume = writable_settings.verify = true; }, open_for_writing,
         "Cannot verify multi-volume archives"},
        {"compress multi-volume",
         [] {
             writable_settings.multi_volume = true;
             writable_settings.compress_program = "gzip";
         },
         open_for_writing, "Cannot use multi-volume compressed archives"},
        {"compress verify",
         [] {
             writable_settings.verify = true;
             writable_settings.compress_program = "gzip";
         },
         open_for_writing, "Cannot verify compressed archives"},
        {"compress update", [] { writable_settings.compress_program = "gzip"; }, open_for_update,
         "Cannot update compressed archives"},
        {"verify stdout", [] {
             static const char* dash = "-";
             writable_settings.archive_names = {dash};
             writable_settings.verify = true;
         },
         open_for_writing, "Cannot verify stdin/stdout archive"},
        {"missing archive", [] {}, open_for_reading,
         "missing: Cannot open: No such file or directory"},
        {"remote archive", [] {
             // The remote shell command does not exist, so no host is contacted. The failure
             // reaches the user as an input/output error on the archive.
             static const char* remote = "tapehost:/dev/st0";
             writable_settings.archive_names = {remote};
             writable_settings.rsh_command = "/nonexistent/rsh";
         },
         open_for_reading, "tapehost.*/dev/st0: Cannot open: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The settings outlive a row, so they are reset first; otherwise verify or
        // compress_program from one row would choose the refusal in the next. use_archive comes
        // before arrange because some rows replace the name or the record size it sets.
        base_reset_for_tests();
        use_archive(path("missing"));
        c.arrange();
        EXPECT_EXIT(buffer_open(c.mode), testing::ExitedWithCode(2), c.message);
    }
}

TEST_F(BufferTest, RecordThatCannotBeAllocatedStopsBeforeTheArchiveIsTouched) {
    // Sanitizers reserve far more address space than the limit set below allows, so the program
    // could not run under it.
    if (std::getenv("SANITIZED") != nullptr) GTEST_SKIP() << "needs a small address space";
    std::string name = path("huge");
    use_archive(name, 8388607);   // a record of almost 4 GiB
    // The limit of 1 GiB is set in the child process only, and the record needs almost 4 GiB, so
    // the allocation must fail there.
    EXPECT_EXIT(
        {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = 1u << 30;
            setrlimit(RLIMIT_AS, &limit);
            buffer_open(open_for_writing);
        },
        testing::ExitedWithCode(2), "Cannot allocate memory for blocking factor 8388607");
    // The file must not exist: the record is allocated before the archive is created, so a failure
    // here cannot destroy an old archive.
    EXPECT_NE(access(name.c_str(), F_OK), 0);
}

TEST_F(BufferTest, VolumeLabelMustMatchOnReading) {
    std::string name = path("labelled");
    use_archive(name);
    writable_settings.volume_label = "weekly";
    // No data is given, so the record holds the label's block, the end marker and padding.
    write_blocks({});
    std::string bytes = read_file(name);
    ASSERT_EQ(bytes.size(), 20 * BLOCK_SIZE);
    // The comparison stops at the first NUL, so it covers the name at the start of the header
    // block.
    EXPECT_STREQ(bytes.c_str(), "weekly");
    // Byte 156 of a tar header is its type flag, and V marks a volume label in the GNU format.
    EXPECT_EQ(bytes[156], 'V');

    struct Case {
        const char* label;
        bool multi_volume;
        bool matches;
    };
    // On reading, the setting is a pattern and not just a name: week* accepts the label weekly.
    const Case cases[] = {
        {"weekly", false, true},
        {"week*", false, true},
        {"monthly", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writable_settings.volume_label = c.label;
        writable_settings.multi_volume = c.multi_volume;
        if (c.matches) {
            // The label is checked by the open itself, so opening and closing is all that a match
            // needs.
            buffer_open(open_for_reading);
            buffer_close();
        } else {
            EXPECT_EXIT(buffer_open(open_for_reading), testing::ExitedWithCode(2),
                        "Volume .weekly. does not match .monthly.");
        }
    }
    write_file(name, "");
    // The last row left another label in the setting. An empty archive has no label to compare,
    // which gives a message of its own.
    writable_settings.volume_label = "weekly";
    EXPECT_EXIT(buffer_open(open_for_reading), testing::ExitedWithCode(2),
                "Archive not labeled to match .weekly.");
}

// --- switching from reading to writing --------------------------------------

TEST_F(BufferTest, AppendingAfterAShortLastRecordKeepsTheArchiveWhole) {
    // An archive of 3 blocks (written with -b 1): a member block and the
    // two zero blocks of the end marker.  Appending with -b 20 reads one
    // short record; new output starts at the first zero block.
    std::string name = path("append");
    write_file(name, pattern_block(0) + zero_blocks(2));
    use_archive(name, 20);
    buffer_open(open_for_update);
    archive_block* block = cursor_block();
    ASSERT_NE(block, nullptr);
    advance_past(block);
    // The cursor now stands on the first zero block, in the middle of the record that was read.
    // The two fields set next tell the buffer that output begins here, so the block before it must
    // be kept.
    block = cursor_block();
    archive_buffer.start_writing_flag = true;
    archive_buffer.write_start_block = block;
    // The record read had only three blocks. Patterns 3 and 4 fall on its fourth and fifth, so the
    // record must have room for its full 20 blocks once writing has begun, and must not report the
    // end after the third.
    for (int i = 1; i <= 4; ++i) {
        block = cursor_block();
        ASSERT_NE(block, nullptr);
        std::memcpy(block, pattern_block(i).data(), BLOCK_SIZE);
        advance_past(block);
    }
    write_end_marker();
    buffer_close();

    std::string expected;
    for (int i = 0; i <= 4; ++i) expected += pattern_block(i);
    // One kept block and four new ones leave 15 of the 20 for the marker and padding.
    expected += zero_blocks(15);
    EXPECT_EQ(read_file(name), expected);
}

// The archive has 40 blocks in two records, and the new output starts at block 21, the second
// block of record 1. That record has been read already, so it must be written again in its old
// place.
TEST_F(BufferTest, AppendingAfterFullRecordsRewritesTheLastOne) {
    std::string name = path("append_full");
    std::string old;
    for (int i = 0; i < 21; ++i) old += pattern_block(i);
    old += zero_blocks(19);
    write_file(name, old);
    use_archive(name, 20);
    buffer_open(open_for_update);
    for (int i = 0; i < 21; ++i) advance_past(cursor_block());
    archive_block* block = cursor_block();
    archive_buffer.start_writing_flag = true;
    archive_buffer.write_start_block = block;
    std::memcpy(block, pattern_block(99).data(), BLOCK_SIZE);
    advance_past(block);
    write_end_marker();
    buffer_close();

    // 21 old blocks, one new one and 18 zero blocks make 40 again: the file keeps its length, and
    // neither the first record nor block 20 has changed.
    std::string expected = old.substr(0, 21 * BLOCK_SIZE) + pattern_block(99) + zero_blocks(18);
    EXPECT_EQ(read_file(name), expected);
}

TEST_F(BufferTest, BeginWritingHereStartsAtTheEmptyRecord) {
    std::string name = path("at_end");
    std::string old;
    for (int i = 0; i < 20; ++i) old += pattern_block(i);
    write_file(name, old);
    use_archive(name, 20);
    buffer_open(open_for_update);
    begin_writing_here();   // not at the end yet: nothing happens
    EXPECT_EQ(archive_buffer.buffer_direction, DIRECTION_READING);
    for (int i = 0; i < 20; ++i) advance_past(cursor_block());
    // The file is one full record without an end marker. Only the attempt to load another record
    // shows that nothing follows, and the cursor is then at the end, where begin_writing_here
    // takes effect.
    EXPECT_EQ(cursor_block(), nullptr);
    begin_writing_here();
    EXPECT_EQ(archive_buffer.buffer_direction, DIRECTION_WRITING);
    archive_block* block = cursor_block();
    ASSERT_NE(block, nullptr);
    std::memcpy(block, pattern_block(50).data(), BLOCK_SIZE);
    advance_past(block);
    write_end_marker();
    buffer_close();
    // The old record stays as it was, and a whole new one follows: one data block and 19 zero
    // blocks.
    EXPECT_EQ(read_file(name), old + pattern_block(50) + zero_blocks(19));
}

TEST_F(BufferTest, ArchiveThatCannotBackspaceKeepsReadersSafe) {
    // A fifo cannot step back: the record read is written again after the
    // old data, with its blocks before the new output zeroed, so that a
    // reader without -i stops there instead of seeing members twice.
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Holding the fifo open for both directions lets one process act as both ends: the archive's
    // own open finds a partner and does not block, and what the archiver writes can be read back
    // here.
    int ours = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(ours, 0);
    std::string old;
    for (int i = 0; i < 20; ++i) old += pattern_block(i);
    // One record of 10240 bytes is put into the fifo before anybody reads, which works only while
    // it fits into the pipe's capacity.
    ASSERT_EQ(write(ours, old.data(), old.size()), static_cast<ssize_t>(old.size()));

    use_archive(fifo);
    testing::internal::CaptureStderr();
    buffer_open(open_for_update);
    // Five blocks are passed as old contents, and output starts at the sixth.
    for (int i = 0; i < 5; ++i) advance_past(cursor_block());
    archive_block* block = cursor_block();
    archive_buffer.start_writing_flag = true;
    archive_buffer.write_start_block = block;
    // The 15 new blocks fill the record exactly. No end marker is written, so just one record goes
    // out and the single read below gets all of it.
    for (int i = 5; i < 20; ++i) {
        block = cursor_block();
        std::memcpy(block, pattern_block(100 + i).data(), BLOCK_SIZE);
        advance_past(block);
    }
    buffer_close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "stowa: Cannot backspace archive file; it may be unreadable without -i\n");

    std::string rewritten(20 * BLOCK_SIZE, '?');
    ASSERT_EQ(read(ours, rewritten.data(), rewritten.size()),
              static_cast<ssize_t>(rewritten.size()));
    close(ours);
    std::string expected = zero_blocks(5);
    for (int i = 5; i < 20; ++i) expected += pattern_block(100 + i);
    EXPECT_EQ(rewritten, expected);
}

TEST_F(BufferTest, UpdatingStandardInputEchoesEachRecordToStandardOutput) {
    std::string in = path("in");
    std::string records;
    for (int i = 0; i < 3 * 20; ++i) records += pattern_block(i);
    write_file(in, records);
    int saved = dup(0);
    int fd = open(in.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    use_archive("-");
    with_stdout_on(path("out"), [] {
        buffer_open(open_for_update);
        EXPECT_TRUE(archive_buffer.echo_records_to_stdout);
        // Standard output carries the archive here, so listings have to go to standard error to
        // keep out of it.
        EXPECT_EQ(archive_buffer.listing_stream, stderr);
        while (archive_block* block = cursor_block()) advance_past(block);
        buffer_close();
    });
    // The test program's own standard input is put back, as the tests that follow share the
    // process.
    dup2(saved, 0);
    close(saved);
    // Each record went out before the next was read; the last one when the
    // read that found the end was made.
    EXPECT_EQ(read_file(path("out")), records);
}

// --- tape movements on things that are not tapes ----------------------------

TEST(TapeTest, MovesFallBackToSeekingOnPlainFiles) {
    char name[] = "/tmp/tape_test.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The file lives on while the descriptor is open, so removing its name at once leaves nothing
    // to clean up, even if an assertion fails.
    unlink(name);
    ASSERT_EQ(ftruncate(fd, 100 * 1024), 0);
    struct Case {
        off_t start;
        std::int64_t records;
        off_t expected;
    };
    // The expected offset is the start plus records * 1024, but never below zero: 5120 - 2048 =
    // 3072, while 1024 - 5120 is clamped to 0.
    const Case cases[] = {
        {0, 3, 3 * 1024},
        {5 * 1024, -2, 3 * 1024},
        {1024, -5, 0},   // clamped at the start
        {2048, 0, 2048},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
        std::int64_t target = -1;
        EXPECT_EQ(tape_move_records(fd, c.records, 1024, &target), 0);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.expected) << c.start << " " << c.records;
    }

    ASSERT_EQ(lseek(fd, 3000, SEEK_SET), 3000);
    EXPECT_EQ(tape_step_back_record(fd, 1024), 0);
    // The step is a plain subtraction, 3000 - 1024 = 1976, with no rounding to a record boundary.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3000 - 1024);
    // The step is longer than the 1976 bytes before the position. It stops at the start of the
    // file and still counts as a success.
    EXPECT_EQ(tape_step_back_record(fd, 10240), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    ASSERT_EQ(lseek(fd, 4096, SEEK_SET), 4096);
    // A plain file has no file marks, so stepping back over a file means going to its start.
    EXPECT_EQ(tape_step_back_file(fd), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
}

TEST(TapeTest, PipesCannotMove) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe can neither move like a tape nor seek, so each movement fails. Callers need this
    // result to know that a record cannot be rewritten in place.
    EXPECT_EQ(tape_step_back_record(fds[0], 512), -1);
    EXPECT_EQ(tape_step_back_file(fds[0]), -1);
    EXPECT_EQ(tape_move_records(fds[0], -1, 512, nullptr), -1);
    close(fds[0]);
    close(fds[1]);
}

// --- remote names ---------------------------------------------------------------

TEST(RemoteNameTest, ColonRule) {
    struct Case {
        const char* name;
        bool remote;
    };
    // A name is remote when it has a colon with something before it and no slash before it. The
    // path after the colon may be empty, and a leading ./ makes any such name local.
    const Case cases[] = {
        {"host:file", true},
        {"user@host:/dev/st0", true},
        {"host:", true},
        {"./host:file", false},
        {":file", false},
        {"dir/host:file", false},
        {"plain", false},
        {"-", false},
    };
    for (const Case& c : cases) EXPECT_EQ(name_is_remote(c.name), c.remote) << c.name;
    // name_is_remote looks at the text alone, while archive_is_remote also obeys force_local.
    // These tests have no fixture to reset the setting, so it is set explicitly and turned off
    // again at the end.
    writable_settings.force_local = false;
    EXPECT_TRUE(archive_is_remote("host:file"));
    writable_settings.force_local = true;
    EXPECT_FALSE(archive_is_remote("host:file"));
    writable_settings.force_local = false;
}

// --- compression filters ----------------------------------------------------

class FilterTest : public BufferTest {
protected:
    std::vector<std::string> sample(int count) {
        std::vector<std::string> data;
        for (int i = 0; i < count; ++i) data.push_back(pattern_block(i));
        return data;
    }
    // The bytes of an uncompressed archive with 20 blocks to a record. The records must be enough
    // for the data, since the difference is the number of zero blocks: 30 blocks in two records
    // leave 10.
    static std::string archive_bytes(const std::vector<std::string>& data, int records) {
        std::string bytes;
        for (const std::string& block : data) bytes += block;
        return bytes + zero_blocks(records * 20 - data.size());
    }
    // Output of `command` run through the shell on `path`.
    static std::string shell_output(const std::string& command) {
        // Collects only the command's standard output; a caller that wants the messages too has to
        // redirect them in the command.
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
        pclose(pipe);
        return out;
    }
    const std::string& script(const char* name, const char* body) {
        std::string file = path(name);
        write_file(file, std::string("#!/bin/sh\n") + body + "\n");
        chmod(file.c_str(), 0755);
        // The name goes into the same list as the archive names, so the reference returned, and a
        // pointer into its text, stay valid when use_archive adds more names later.
        names.push_back(file);
        return names.back();
    }
};

TEST_F(FilterTest, CompressorsRoundTripThroughAPlainFile) {
    const char* programs[] = {"gzip", "bzip2", "compress", "xz", "zstd"};
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        std::string name = path((std::string("out.") + program).c_str());
        use_archive(name);
        writable_settings.compress_program = program;
        // 30 blocks and the end marker need 32, so the archive is two records, or 40 blocks.
        std::vector<std::string> data = sample(30);
        write_blocks(data);
        // The close has waited for the compressor and forgotten it; a pid left here would be that
        // of a process already gone.
        EXPECT_EQ(archive_buffer.filter_child_pid, 0);
        EXPECT_EQ(run_failures.exit_status, 0);
        // The archiver made the file, so it knows what not to archive.
        struct stat status;
        ASSERT_EQ(stat(name.c_str(), &status), 0);
        EXPECT_EQ(archive_buffer.identity.inode, static_cast<std::uint64_t>(status.st_ino));

        // The program itself unpacks the file, so the writing side is checked without the
        // archiver's own reading. The same archive is then read back through the buffer.
        std::string plain = shell_output(std::string(program) + " -d < '" + name + "'");
        EXPECT_EQ(plain, archive_bytes(data, 2));

        std::vector<std::string> back = read_all_blocks();
        ASSERT_EQ(back.size(), 40u);
        EXPECT_EQ(back[29], data[29]);
        EXPECT_EQ(run_failures.exit_status, 0);
    }
}

TEST_F(FilterTest, StandardStreamsGoThroughChildAndGrandchild) {
    std::string out = path("stdout.gz");
    use_archive("-");
    writable_settings.compress_program = "gzip";
    writable_settings.compress_command_given = true;  // the program, not the built-in codec
    std::vector<std::string> data = sample(25);
    // The whole writing, the close included, happens while standard output is the file, so the
    // compressed stream is complete before the descriptor is restored.
    with_stdout_on(out, [&] { write_blocks(data); });
    EXPECT_EQ(archive_buffer.listing_stream, stderr);
    EXPECT_EQ(run_failures.exit_status, 0);
    EXPECT_EQ(shell_output("gzip -d < '" + out + "'"), archive_bytes(data, 2));

    int saved = dup(0);
    // Standard input now delivers the compressed file, and the same archive name "-" means reading
    // from it.
    int fd = open(out.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    std::vector<std::string> back = read_all_blocks();
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(back.size(), 40u);
    EXPECT_EQ(back[24], data[24]);
    EXPECT_EQ(run_failures.exit_status, 0);
}

TEST_F(FilterTest, FifoArchiveGetsTheCompressedStreamExactly) {
    // A fifo is not a plain file: the child passes the compressor's output
    // on, and adds no padding that would follow the stream's end.
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string copy = path("copy.gz");
    // The reader is forked before the archive is opened, because opening a fifo for writing waits
    // until somebody opens it for reading.
    pid_t reader = fork();
    if (reader == 0) {
        int in = open(fifo.c_str(), O_RDONLY);
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char chunk[777];
        ssize_t n;
        while ((n = read(in, chunk, sizeof chunk)) > 0)
            if (write(out, chunk, static_cast<std::size_t>(n)) != n) _exit(1);
        _exit(0);
    }
    use_archive(fifo, 4);
    writable_settings.compress_program = "gzip";
    writable_settings.compress_command_given = true;  // the program, not the built-in codec
    std::vector<std::string> data = sample(50);
    write_blocks(data);
    int status;
    // The reader leaves when the fifo's last writer has closed it, so after this wait the copy is
    // complete.
    waitpid(reader, &status, 0);
    EXPECT_EQ(run_failures.exit_status, 0);
    // gzip warns of anything after its stream, and the warning is output too.
    std::string plain = shell_output("gzip -d < '" + copy + "' 2>&1");
    std::string expected;
    for (const std::string& block : data) expected += block;
    // 50 blocks and the marker are 52, exactly 13 records of four, so the unpacked data has no
    // padding after the marker.
    EXPECT_EQ(plain, expected + zero_blocks(2));
}

TEST_F(FilterTest, OnlyTheFilterChildIsWaitedFor) {
    // Another child of ours has already ended: closing must neither reap it
    // nor take its status for the compressor's.
    pid_t other = fork();
    if (other == 0) _exit(7);
    siginfo_t info;
    // WNOWAIT waits for the child to end but leaves it unreaped. It is therefore ready to be
    // collected at the moment the archive is closed, when a wait for any child would pick it up.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

    use_archive(path("own.gz"));
    writable_settings.compress_program = "gzip";
    writable_settings.compress_command_given = true;  // the program, not the built-in codec
    testing::internal::CaptureStderr();
    write_blocks(sample(3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run_failures.exit_status, 0);
    int status = 0;
    // Getting the pid and its status 7 here proves that the close waited for its own child only.
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(FilterTest, FailingCompressorIsReportedAtClose) {
    struct Case {
        const char* label;
        const char* body;
        const char* message;
    };
    // Each script first reads all its input, so no write of the archiver meets a closed pipe, and
    // the failure shows only in the status collected at the close. In the second, $$ is the
    // shell's own pid, so it kills itself.
    const Case cases[] = {
        {"exit status", "cat >/dev/null; exit 3", "stowa: Child returned status 3\n"},
        {"signal", "cat >/dev/null; kill -9 $$", "stowa: Child died with signal 9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use_archive(path("bad.z"));
        writable_settings.compress_program = script("bad.sh", c.body).c_str();
        // The failure status of the earlier row would otherwise satisfy the check below by itself.
        run_failures.exit_status = 0;
        testing::internal::CaptureStderr();
        write_blocks(sample(3));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(run_failures.exit_status, 2);
    }
}

TEST_F(FilterTest, CompressorThatDiesEarlyIsReportedNotFatalBySignal) {
    // The compressor exits without reading: our writes hit a closed pipe
    // once they are more than the pipe holds (1 MiB).
    use_archive(path("early.z"));
    writable_settings.compress_program = "false";
    // 5000 blocks are 2560000 bytes, more than a pipe of 1 MiB can hold, so the writer is sure to
    // meet the closed pipe. SIGPIPE is set to its default first: a death by that signal would not
    // count as an exit with code 2.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            write_blocks(sample(5000));
            _exit(0);
        },
        testing::ExitedWithCode(2), "Child returned status 1");
}

TEST_F(FilterTest, MissingCompressorIsFoundBeforeTheArchiveIsTouched) {
    std::string name = path("old.z");
    write_file(name, "the old archive");
    use_archive(name);
    struct Case {
        const char* command;
        const char* message;
    };
    // The messages are patterns that may match anywhere in the output. They name the program alone
    // without its options, and a command of blanks only is quoted as it stands.
    const Case cases[] = {
        {"no-such-compressor-here", "stowa: no-such-compressor-here: Cannot exec: No such file"},
        // Only the first word names the program.
        {"no-such-compressor-here -9 gzip", "stowa: no-such-compressor-here: Cannot exec"},
        {"/etc/passwd -d", "stowa: /etc/passwd: Cannot exec: Permission denied"},
        {"  ", "stowa:   : Cannot exec: No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        writable_settings.compress_program = c.command;
        EXPECT_EXIT(
            {
                write_blocks(sample(1));
                _exit(0);
            },
            testing::ExitedWithCode(2), c.message);
        // The old contents must survive, which means the command is checked before the archive is
        // opened for writing and emptied.
        EXPECT_EQ(read_file(name), "the old archive");
    }
}

// A child that ran the exit work inherited from its parent would append to
// this file; the process that registered it does not count.
std::string exit_work_marker;
// The process that registers exit_work stores its pid here; a process forked from it later has
// another pid.
pid_t exit_work_owner = 0;
void exit_work() {
    // A forked child inherits the handlers registered with atexit and would run them if it left by
    // exit instead of _exit. Only such a child gets past this line.
    if (getpid() == exit_work_owner) return;
    FILE* f = std::fopen(exit_work_marker.c_str(), "a");
    if (f) {
        std::fputs("exit work ran\n", f);
        std::fclose(f);
    }
}

TEST_F(FilterTest, ChildrenNeverRunTheParentsExitWork) {
    exit_work_marker = path("marker");
    std::string input = path("input");
    // 1024000 bytes are more than a pipe normally holds, so passing them on to a program that
    // never started must run into the broken pipe.
    write_file(input, std::string(100 * 10240, 'i'));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    // Executable, so it passes the check before the start, yet exec fails.
    std::string broken = path("broken");
    write_file(broken, "#!/no/such/interpreter\n");
    chmod(broken.c_str(), 0755);
    struct Case {
        const char* label;
        const char* archive;
        const char* program;
        archive_open_mode mode;
    };
    // Each row makes a different process fail at a different point, as every one of these ways out
    // has to avoid the inherited handlers.
    const Case cases[] = {
        // The child fails to start the compressor.
        {"exec in child", "x.z", broken.c_str(), open_for_writing},
        // The child cannot read the archive (a directory) at its start.
        {"read in child", "dir", "gzip", open_for_reading},
        // The grandchild fails to start; the child meets a broken pipe.
        {"exec in grandchild", "-", broken.c_str(), open_for_reading},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use_archive(std::strcmp(c.archive, "-") == 0 ? std::string("-") : path(c.archive));
        writable_settings.compress_program = c.program;
        // The owner is noted and the handler registered inside this forked process, so the test
        // program itself never has the handler. Its regular end is an _exit with the collected
        // status, while the children of the filter are the ones being watched.
        EXPECT_EXIT(
            {
                exit_work_owner = getpid();
                std::atexit(exit_work);
                int fd = open(input.c_str(), O_RDONLY);
                dup2(fd, 0);
                if (c.mode == open_for_writing) {
                    write_blocks(sample(1));
                } else {
                    buffer_open(open_for_reading);
                    buffer_close();
                }
                _exit(run_failures.exit_status);
            },
            testing::ExitedWithCode(2), "");
        EXPECT_EQ(read_file(exit_work_marker), "");
    }
}

TEST_F(FilterTest, ReadingChildStopsAtTheFirstBrokenPipe) {
    // The decompressor quits at once; the child must not go on reading the
    // whole archive, reporting a failed write for every block.
    std::string name = path("big");
    write_file(name, std::string(400 * 10240, 'g'));
    const std::string& quitter = script("quit.sh", "exit 0");
    int saved = dup(0);
    int fd = open(name.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    use_archive("-");
    writable_settings.compress_program = quitter.c_str();
    testing::internal::CaptureStderr();
    std::vector<std::string> blocks = read_all_blocks();
    std::string err = testing::internal::GetCapturedStderr();
    // Descriptors made by dup and fork share one file offset, so the position seen here is how far
    // the child has read. It has to be taken before standard input is put back, since descriptor 0
    // then means another file.
    off_t position = lseek(0, 0, SEEK_CUR);
    dup2(saved, 0);
    close(saved);
    EXPECT_TRUE(blocks.empty());
    // Exactly one failed write may be reported: the first broken pipe ends the child's copying.
    std::size_t writes = 0;
    for (std::size_t at = err.find("Cannot write"); at != std::string::npos;
         at = err.find("Cannot write", at + 1))
        ++writes;
    EXPECT_EQ(writes, 1u) << err;
    // The archive has 4096000 bytes; a position below that shows the child stopped early.
    EXPECT_LT(position, static_cast<off_t>(400 * 10240));
}

TEST_F(FilterTest, TruncatedCompressedArchiveGivesStatusTwo) {
    std::string name = path("cut.gz");
    use_archive(name);
    writable_settings.compress_program = "gzip";
    writable_settings.compress_command_given = true;  // the program, not the built-in codec
    write_blocks(sample(200));
    std::string bytes = read_file(name);
    // Half of the compressed bytes are kept, so the file still starts like a valid stream but ends
    // in its middle.
    write_file(name, bytes.substr(0, bytes.size() / 2));
    testing::internal::CaptureStderr();
    read_all_blocks();
    std::string err = testing::internal::GetCapturedStderr();
    // What could be unpacked is not checked. The damage is known from the decompressor's own exit
    // status, which is collected when the archive is closed.
    EXPECT_NE(err.find("Child returned status"), std::string::npos) << err;
    EXPECT_EQ(run_failures.exit_status, 2);
}

TEST(FilterHelperTest, PlainFileMeansRegularOrAbsent) {
    // A name that does not exist counts as plain even when its directory is missing too. Whatever
    // exists but is not a regular file, such as a device or a directory, does not.
    EXPECT_TRUE(archive_is_plain_file("/etc/passwd"));
    EXPECT_TRUE(archive_is_plain_file("/nonexistent-dir-xyz/file"));
    EXPECT_FALSE(archive_is_plain_file("/dev/null"));
    EXPECT_FALSE(archive_is_plain_file("/tmp"));
}

TEST(FilterHelperTest, SuffixChoosesTheCompressor) {
    struct Case {
        const char* name;
        const char* program;  // null: none
    };
    // The last suffix decides, so a.gz.old has no compressor, and a dot in a directory name, as in
    // dir.x/a.tgz, has no influence.
    const Case cases[] = {
        {"a.gz", "gzip"},      {"dir.x/a.tgz", "gzip"}, {"a.bz2", "bzip2"},
        {"a.tbz", "bzip2"},    {"a.tbz2", "bzip2"},     {"a.xz", "xz"},
        {"a.txz", "xz"},       {"a.zst", "zstd"},       {"a.tzst", "zstd"},
        {"a.Z", "compress"},   {"a.taZ", "compress"},   {"a.lz4", "lz4"},
        {"a.lz", "lzip"},      {"a.lzma", "lzma"},      {"a.lzo", "lzop"},
        {"a.tzo", "lzop"},
        // Case counts, and a suffix must follow something.
        {"a.z", nullptr},      {"a.GZ", nullptr},       {".gz", nullptr},
        {"a.gz.old", nullptr}, {"a.lzm", nullptr},      {"-", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* found = compressor_for_suffix(c.name);
        // Null needs its own branch, since it means that no compressor was found and there is no
        // text to compare.
        if (c.program == nullptr)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_STREQ(found, c.program);
    }
}

TEST(FilterHelperTest, SignatureChoosesTheDecompressor) {
    struct Case {
        // A string with its own length, because several signatures contain NUL bytes, at which a C
        // string would end.
        std::string bytes;
        const char* program;  // null: none
    };
    // The literal is split after \xfd because a hexadecimal escape takes every hex digit that
    // follows, and the 7 would become part of it. Where a NUL belongs to the signature the length
    // is given explicitly, so that the string does not stop there.
    const Case cases[] = {
        {std::string("\x1f\x8b\x08", 3), "gzip"},
        {"BZh9", "bzip2"},
        {std::string("\xfd" "7zXZ\0", 6), "xz"},
        {std::string("\x28\xb5\x2f\xfd", 4), "zstd"},
        {std::string("\x1f\x9d\x90", 3), "compress"},
        {std::string("\x04\x22\x4d\x18", 4), "lz4"},
        {"LZIP\x01", "lzip"},
        {std::string("\x89LZO\0\r\n\x1a\n\x10", 10), "lzop"},
        {std::string("\x5d\0\0\x80\0", 5), "lzma"},
        // Too short to tell, or only close.
        {std::string("\x89LZO\0\r\n", 7), nullptr},
        {std::string("\x5d\0\x01", 3), nullptr},
        {std::string("\xfd" "7zXZ", 5), nullptr},
        {"\x1f", nullptr},
        {std::string("\x28\xb5\x2f\xfe", 4), nullptr},
        {"BZ", nullptr},
        {"ustar", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The length goes along with the bytes, so a short start of an archive can be asked about:
        // the two bytes BZ are not enough for bzip2, while BZh9 is.
        const char* found = compressor_for_magic(c.bytes.data(), c.bytes.size());
        if (c.program == nullptr)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_STREQ(found, c.program);
    }
}

TEST_F(FilterTest, CompressorIsLookedUpAlongThePath) {
    std::string tool = path("packer");
    std::string plain = path("notrunnable");
    write_file(tool, "#!/bin/sh\n");
    chmod(tool.c_str(), 0755);
    write_file(plain, "data");
    chmod(plain.c_str(), 0644);
    const char* saved = std::getenv("PATH");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string old_path = saved != nullptr ? saved : "";
    // The first directory does not exist, so finding packer shows that the search goes on past it
    // to the next one.
    setenv("PATH", ("/nonexistent-dir-xyz:" + dir).c_str(), 1);
    EXPECT_TRUE(compressor_can_run("packer -9"));
    // Blanks and tabs before the program's name are skipped, and anything after the name, like -9
    // above, takes no part in the search.
    EXPECT_TRUE(compressor_can_run(" \tpacker"));
    // A file that is found but may not be executed gives EACCES, while a name found nowhere gives
    // ENOENT, so the user can be told which it was.
    EXPECT_FALSE(compressor_can_run("notrunnable"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(compressor_can_run("missing"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(compressor_can_run(""));
    EXPECT_EQ(errno, ENOENT);
    // A name with a slash is taken as it is, not along the path.
    EXPECT_TRUE(compressor_can_run(tool.c_str()));
    // The slash turns the search off, so the name is tried from the current directory, where there
    // is no such file, although the scratch directory on the path has one.
    EXPECT_FALSE(compressor_can_run("./packer"));
    // Later tests start their compressors by name and need the real search path.
    setenv("PATH", old_path.c_str(), 1);
}

TEST(FilterHelperTest, MoveDescriptorLeavesOnlyTheTarget) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The target begins as a second write end. After the move it must be the pipe's read end, so
    // its old meaning has to be gone.
    int target = dup(fds[1]);
    move_descriptor(fds[0], target);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);     // the source is closed
    // One byte sent through the remaining write end and read from the target proves which end the
    // target now is.
    ASSERT_EQ(write(fds[1], "k", 1), 1);
    char c = 0;
    EXPECT_EQ(read(target, &c, 1), 1);         // target is now the read end
    EXPECT_EQ(c, 'k');
    // With equal arguments there is nothing to copy, and closing the source would close the target
    // with it.
    move_descriptor(target, target);          // equal: nothing happens
    EXPECT_NE(fcntl(target, F_GETFD), -1);
    close(target);
    close(fds[1]);
}

}  // namespace
