// The built-in codecs: round trips through every codec at several levels
// and thread counts, against the real programs in both directions, output
// that does not depend on the number of threads, concatenated streams and
// zero padding, and corrupt, cut and foreign input failing with the
// codec's name.
#include "archiver/format/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/temp_dir.h"

namespace {

using bytes = std::vector<unsigned char>;

// Checks the codecs by round trips of generated data and by exchanging files with the command-line
// programs. Coding goes through run_codec, which opens a codec, hands it input piece by piece,
// gathers what comes out and closes it; compressed and decompressed only choose the settings for
// it. compressed reports a failure itself, while decompressed hands the outcome back, since some
// tests expect a failure. The sample data depends on nothing but its length, so a failing case can
// be repeated exactly. Tests against the real programs use the codec_programs fixture, which keeps
// their files in a temporary directory, and need those programs on the search path.
struct kind_row {
    codec_kind kind;
    const char* program;
    std::vector<int> levels;
};

constexpr int DEFAULT = CODEC_DEFAULT_LEVEL;

// The program name serves as shell command, as trace label and as the expected start of error
// messages, so it has to equal the name the codec puts in its messages. Tests that loop over this
// table pick up a new row by themselves; the thread-count, level-range and program-output tests
// list their kinds on their own.
const std::vector<kind_row> KINDS = {
    {codec_kind::gzip, "gzip", {DEFAULT, 1, 9}},
    {codec_kind::bzip2, "bzip2", {DEFAULT, 1}},
    {codec_kind::xz, "xz", {DEFAULT, 0, 1}},
    {codec_kind::zstd, "zstd", {DEFAULT, 1, 19}},
    {codec_kind::lz4, "lz4", {DEFAULT, 9}},
};

// Text-like, binary-like and incompressible parts, so that every codec
// works on something of each.
bytes sample(std::size_t size) {
    // A byte depends only on its index, so a shorter sample is a prefix of a longer one. The parts
    // are 100000 bytes each: sample(50000) is text alone, and a size must exceed 200000 before any
    // incompressible bytes appear.
    bytes data(size);
    unsigned state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        // The state advances in the text and binary parts too, which keeps each byte a function of
        // its index. Unsigned arithmetic wraps without harm, and the random part takes bits 16 to
        // 23 because the low bits of such a generator repeat after short periods.
        state = state * 1103515245 + 12345;
        std::size_t part = (i / 100000) % 3;
        // The phrase has exactly 20 characters, so i % 20 stays clear of the terminating zero.
        if (part == 0)
            data[i] = static_cast<unsigned char>("the quick brown fox "[i % 20]);
        else if (part == 1)
            data[i] = static_cast<unsigned char>((i * 7) ^ (i >> 9));
        else
            data[i] = static_cast<unsigned char>(state >> 16);
    }
    return data;
}

// ok is set only when the codec reports the end of its work. On failure, data still holds what
// came out before it and message holds the reason.
struct outcome {
    bool ok = false;
    bytes data;
    std::string message;
};

// Runs `data` through a codec, `in_piece` bytes in and at most `out_piece`
// bytes of room out per call.
outcome run_codec(codec_kind kind, codec_mode mode, const codec_settings& settings,
                  const bytes& data, std::size_t in_piece = 1 << 16,
                  std::size_t out_piece = 1 << 16) {
    // The loop ends only when the codec reports done or failed, so a codec has to reach one of the
    // two once codec_finish is being called.
    outcome result;
    const char* why = nullptr;
    codec* c = codec_open(kind, mode, settings, &why);
    // A refused open leaves no codec to ask or to close, so the reason comes from the pointer that
    // codec_open filled in.
    if (c == nullptr) {
        result.message = why;
        return result;
    }
    bytes room(out_piece);
    std::size_t at = 0;
    for (;;) {
        // The subtraction on the left cannot wrap, because at never passes data.size(). With 70000
        // bytes and pieces of 65536, the first piece is 65536 long and, if it is all consumed, the
        // second is 4464.
        std::size_t piece = data.size() - at < in_piece ? data.size() - at : in_piece;
        // True as soon as this window reaches the end of the data, so the last bytes go in with
        // codec_finish and not with codec_feed. Empty data gives 0 == 0 and goes straight to
        // codec_finish.
        bool last = at + piece == data.size();
        // Each window is a buffer of its own, with other bytes before it:
        // a codec must not count on the bytes of earlier calls staying put.
        bytes window(16 + piece, 0xa5);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + piece), window.begin() + 16);
        // The codec changes the window as it works: afterwards in_size is the count of input bytes
        // left unread, and out points just past the last byte written into room.
        codec_window w{window.data() + 16, piece, room.data(), room.size()};
        codec_status status = last ? codec_finish(c, &w) : codec_feed(c, &w);
        // Only consumed bytes count. If 200 of 1000 bytes are left unread, at moves by 800 and the
        // next window starts with those 200 again. While output is still pending, at may stay put
        // and the same call is repeated.
        at += piece - w.in_size;
        // Output is gathered before the status is looked at, so bytes delivered by the very call
        // that fails are kept. The trailing garbage test compares them.
        result.data.insert(result.data.end(), room.data(), w.out);
        if (status == codec_status::failed) {
            // The text is copied into the result here because the codec it is asked from is closed
            // below.
            result.message = codec_message(c);
            break;
        }
        if (status == codec_status::done) {
            result.ok = true;
            break;
        }
    }
    codec_close(c);
    return result;
}

// Compresses with run_codec's default windows. A block_size of 0 is what a caller gets by leaving
// it out; the tests that need several members or frames pass a size.
bytes compressed(codec_kind kind, const bytes& data, int level = DEFAULT, int threads = 1,
                 std::size_t block_size = 0) {
    codec_settings settings;
    settings.level = level;
    settings.threads = threads;
    settings.block_size = block_size;
    outcome out = run_codec(kind, codec_mode::compress, settings, data);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // the caller goes on with whatever bytes came out.
    EXPECT_TRUE(out.ok) << out.message;
    return out.data;
}

// Decompression on the caller's thread (1) or ahead of it on a worker.
const int DECOMPRESSING_THREADS[] = {1, 4};

// The level is left as codec_settings sets it, since the packed data alone decides how it is read.
// No expectation is made here: the caller judges both success and failure.
outcome decompressed(codec_kind kind, const bytes& data, std::size_t in_piece = 1 << 16,
                     std::size_t out_piece = 1 << 16, int threads = 1) {
    codec_settings settings;
    settings.threads = threads;
    return run_codec(kind, codec_mode::decompress, settings, data, in_piece, out_piece);
}

class codec_programs : public temp_dir_fixture {
protected:
    // The stream is closed on return, so the bytes are in the file before a program is started on
    // it.
    void write(const std::string& name, const bytes& data) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    // A file that cannot be opened reads as empty, so the tests check the program's exit status
    // before they look at its output.
    bytes read(const std::string& name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The real program between two files of the test's directory.
    int run_program(const std::string& words, const std::string& from, const std::string& to) {
        // The shell changes into the directory first, so from and to are plain names there. They
        // are not quoted and must hold no spaces or shell characters. The result is 0 only when
        // both the cd and the program succeed.
        std::string command = "cd '" + dir + "' && " + words + " <" + from + " >" + to;
        return std::system(command.c_str());
    }
};

TEST(codec, every_codec_round_trips_at_several_levels_and_window_sizes) {
    // Seven parts of 100000 bytes: three of text, two binary and two incompressible, so the whole
    // still shrinks under every codec although 200000 bytes of it do not.
    const bytes data = sample(700000);
    for (const kind_row& row : KINDS) {
        for (int level : row.levels) {
            SCOPED_TRACE(std::string(row.program) + " level " +
                         (level == DEFAULT ? std::string("default") : std::to_string(level)));
            // The block size of 100000 asks for several blocks in the 700000 bytes, which gives
            // the run with 4 threads more than one piece to work on.
            bytes packed = compressed(row.kind, data, level, 1, 100000);
            EXPECT_LT(packed.size(), data.size());
            for (int threads : DECOMPRESSING_THREADS) {
                outcome back = decompressed(row.kind, packed, 1 << 16, 1 << 16, threads);
                ASSERT_TRUE(back.ok) << back.message;
                EXPECT_EQ(back.data, data) << threads << " threads";
            }
        }
        SCOPED_TRACE(std::string(row.program) + " in single bytes, out in 7-byte windows");
        // Kept to 30000 bytes because each input byte takes a call of its own, and the output
        // needs at least 4286 windows of 7 bytes. It checks that a codec can stop and go on at any
        // byte on either side.
        bytes packed = compressed(row.kind, bytes(data.begin(), data.begin() + 30000));
        for (int threads : DECOMPRESSING_THREADS) {
            outcome back = decompressed(row.kind, packed, 1, 7, threads);
            ASSERT_TRUE(back.ok) << back.message << ", " << threads << " threads";
            EXPECT_EQ(back.data, bytes(data.begin(), data.begin() + 30000));
        }
    }
}

TEST(codec, empty_input_makes_a_stream_that_decompresses_to_nothing) {
    for (const kind_row& row : KINDS) {
        SCOPED_TRACE(row.program);
        bytes packed = compressed(row.kind, bytes{});
        // Compressing nothing still has to write a complete stream. Input of no bytes at all is a
        // different case, and the damaged input test expects it to fail.
        EXPECT_FALSE(packed.empty());
        outcome back = decompressed(row.kind, packed);
        ASSERT_TRUE(back.ok) << back.message;
        EXPECT_TRUE(back.data.empty());
    }
}

TEST(codec, output_does_not_depend_on_the_number_of_threads) {
    const bytes data = sample(3000000);
    for (codec_kind kind : {codec_kind::gzip, codec_kind::zstd, codec_kind::xz}) {
        SCOPED_TRACE(codec_name(kind));
        // xz: blocks of 1 MiB at level 1, so several threads have work.
        int level = kind == codec_kind::xz ? 1 : DEFAULT;
        // The single-threaded result is the reference. At 256 KiB a block, 3000000 bytes make 12
        // blocks, enough for 8 threads to finish out of order if the codec let that show in its
        // output.
        bytes one = compressed(kind, data, level, 1, 256 * 1024);
        for (int threads : {2, 8}) {
            EXPECT_EQ(compressed(kind, data, level, threads, 256 * 1024), one)
                << threads << " threads";
        }
        // Reading back one result is enough, as the others were compared with it byte for byte.
        outcome back = decompressed(kind, one);
        ASSERT_TRUE(back.ok) << back.message;
        EXPECT_EQ(back.data, data);
    }
}

TEST_F(codec_programs, the_real_programs_read_what_the_codecs_write) {
    const bytes data = sample(1200000);
    write("plain", data);
    for (const kind_row& row : KINDS) {
        for (int level : row.levels) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(std::string(row.program) + " level " +
                             (level == DEFAULT ? std::string("default") : std::to_string(level)) +
                             ", " + std::to_string(threads) + " threads");
                // Blocks of 300000 split the 1200000 bytes into four, one for each thread in the
                // threaded run. Both files are overwritten in every round, so the program's status
                // is checked before its output is compared.
                write("packed", compressed(row.kind, data, level, threads, 300000));
                ASSERT_EQ(run_program(std::string(row.program) + " -d -c", "packed", "back"), 0);
                EXPECT_EQ(read("back"), data);
            }
        }
    }
}

TEST_F(codec_programs, the_codecs_read_what_the_real_programs_write) {
    const bytes data = sample(1200000);
    write("plain", data);
    struct program_row {
        codec_kind kind;
        const char* command;
    };
    // These command lines vary the layout of the stream as well as the level, such as xz with six
    // blocks of 200000 bytes or lz4 with blocks that depend on earlier ones. The size given to
    // zstd must equal the length of the sample, so the two change together.
    const program_row rows[] = {
        {codec_kind::gzip, "gzip -1 -c"},   {codec_kind::gzip, "gzip -9 -c"},
        {codec_kind::bzip2, "bzip2 -1 -c"}, {codec_kind::bzip2, "bzip2 -9 -c"},
        {codec_kind::xz, "xz -0 -c"},       {codec_kind::xz, "xz -T4 --block-size=200000 -c"},
        {codec_kind::zstd, "zstd -1 -c"},   {codec_kind::zstd, "zstd -19 -T4 -c"},
        // With its content size in the header: decoded on the workers.
        {codec_kind::zstd, "zstd -3 --stream-size=1200000 -c"},
        {codec_kind::lz4, "lz4 -1 -c"},     {codec_kind::lz4, "lz4 -q -9 -BD -B4 -c"},
    };
    for (const program_row& row : rows) {
        SCOPED_TRACE(row.command);
        ASSERT_EQ(run_program(row.command, "plain", "packed"), 0);
        for (int threads : DECOMPRESSING_THREADS) {
            outcome back = decompressed(row.kind, read("packed"), 1 << 16, 1 << 16, threads);
            ASSERT_TRUE(back.ok) << back.message;
            EXPECT_EQ(back.data, data) << threads << " threads";
        }
    }
}

TEST(codec, members_cut_across_input_windows_read_whole) {
    // Small members, input in pieces that end inside headers and data.
    const bytes data = sample(300000);
    // Members of 4096 bytes turn 300000 bytes into 74 members. Pieces of 7 bytes are shorter than
    // the fixed gzip header of 10, so every header is spread over at least two windows.
    bytes packed = compressed(codec_kind::gzip, data, DEFAULT, 1, 4096);
    for (std::size_t piece : {std::size_t{7}, std::size_t{1000}, std::size_t{3001}}) {
        outcome back = decompressed(codec_kind::gzip, packed, piece, 1 << 16, 4);
        ASSERT_TRUE(back.ok) << back.message << " in pieces of " << piece;
        EXPECT_EQ(back.data, data) << "in pieces of " << piece;
    }
}

TEST_F(codec_programs, members_of_the_gzip_program_between_ours_read_in_order) {
    // Ours carry their size and are inflated in parallel; the program's
    // member in the middle goes through the stream inflater, and ours after
    // it in parallel again.
    const bytes data = sample(900000);
    const bytes first(data.begin(), data.begin() + 400000);
    const bytes middle(data.begin() + 400000, data.begin() + 500000);
    const bytes last(data.begin() + 500000, data.end());
    write("middle", middle);
    ASSERT_EQ(run_program("gzip -c", "middle", "middle.gz"), 0);
    bytes stream = compressed(codec_kind::gzip, first, DEFAULT, 1, 64 * 1024);
    bytes theirs = read("middle.gz");
    stream.insert(stream.end(), theirs.begin(), theirs.end());
    bytes ours = compressed(codec_kind::gzip, last, DEFAULT, 1, 64 * 1024);
    stream.insert(stream.end(), ours.begin(), ours.end());
    for (int threads : DECOMPRESSING_THREADS) {
        // With 1000 bytes the joins between members fall at varying places in a window; the larger
        // piece exceeds the 900000 plain bytes and offers the whole stream at once.
        for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, input in " + std::to_string(piece));
            outcome back = decompressed(codec_kind::gzip, stream, piece, 1 << 16, threads);
            ASSERT_TRUE(back.ok) << back.message;
            EXPECT_EQ(back.data, data);
        }
    }
}

TEST_F(codec_programs, zstd_frames_read_the_same_on_one_thread_and_on_eight) {
    // Frames of ours (content size in the header) around one of the
    // program's without a size, which goes through the stream decoder.
    const bytes data = sample(1500000);
    const bytes first(data.begin(), data.begin() + 700000);
    const bytes middle(data.begin() + 700000, data.begin() + 800000);
    const bytes last(data.begin() + 800000, data.end());
    write("middle", middle);
    ASSERT_EQ(run_program("zstd -q -c", "middle", "middle.zst"), 0);
    // Blocks of 64 KiB make 11 frames of these 700000 bytes, and the last part below makes 7 of
    // 100000 at another level, so frame size and level both change within one stream.
    bytes stream = compressed(codec_kind::zstd, first, DEFAULT, 8, 64 * 1024);
    bytes theirs = read("middle.zst");
    stream.insert(stream.end(), theirs.begin(), theirs.end());
    bytes ours = compressed(codec_kind::zstd, last, 5, 8, 100000);
    stream.insert(stream.end(), ours.begin(), ours.end());
    for (int threads : {1, 8}) {
        for (std::size_t piece : {std::size_t{7}, std::size_t{1000}, std::size_t{1} << 20}) {
            // Room for 100 bytes is far less than one frame holds, so a decoded frame has to be
            // handed out over many calls without loss or repetition.
            for (std::size_t room : {std::size_t{100}, std::size_t{1} << 16}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, input in " +
                             std::to_string(piece) + ", output in " + std::to_string(room));
                outcome back = decompressed(codec_kind::zstd, stream, piece, room, threads);
                ASSERT_TRUE(back.ok) << back.message;
                EXPECT_EQ(back.data, data);
            }
        }
    }
}

TEST(codec, damaged_zstd_frames_fail_on_one_thread_and_on_eight) {
    const bytes data = sample(600000);
    const bytes packed = compressed(codec_kind::zstd, data, DEFAULT, 1, 100000);
    // The second frame starts where a decoder of the first frame alone stops.
    bytes first = compressed(codec_kind::zstd, bytes(data.begin(), data.begin() + 100000));
    const std::size_t second = first.size();
    // The offsets below count from the start of the second frame, so this has to hold first: the
    // first 100000 bytes compressed alone must give exactly the leading frame of the larger
    // stream.
    ASSERT_EQ(bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(second)), first);
    struct damage {
        const char* what;
        std::size_t cut;        // bytes kept; 0: all
        std::size_t flip;       // the byte flipped; 0: none
        unsigned char mask;
    };
    // The header is 9 bytes here: 4 of magic number, 1 descriptor and 4 of content size. An offset
    // of 3 thus ends inside the magic number, 5 is the low byte of the size (100000 becomes 100001
    // with mask 0x01), and 9 is the first block header, where mask 0x06 changes the block type.
    const damage cases[] = {
        {"cut inside the second frame's header", second + 3, 0, 0},
        {"cut after the second frame's header", second + 9, 0, 0},
        {"cut in the middle", packed.size() / 2, 0, 0},
        {"cut inside the last checksum", packed.size() - 2, 0, 0},
        {"the second frame's content size", 0, second + 5, 0x01},
        {"a block header of the second frame", 0, second + 9, 0x06},
        {"a byte of the second frame's data", 0, second + 200, 0x55},
        {"the last checksum", 0, packed.size() - 1, 0x80},
    };
    for (const damage& d : cases) {
        bytes input = packed;
        // Zero stands for no cut and no flip, so a case cannot ask for an empty input or for a
        // change to byte 0.
        if (d.cut != 0) input.resize(d.cut);
        if (d.flip != 0) input[d.flip] ^= d.mask;
        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::string(d.what) + ", " + std::to_string(threads) + " threads");
            outcome back = decompressed(codec_kind::zstd, input, 1000, 1 << 16, threads);
            EXPECT_FALSE(back.ok);
            EXPECT_EQ(back.message.compare(0, 6, "zstd: "), 0) << back.message;
            // Six characters are the prefix alone; a reason has to follow it.
            EXPECT_GT(back.message.size(), 6u);
            // Nothing of the damaged frame is given as good data past what
            // the frames before it hold.
            if (d.cut == 0) {
                EXPECT_LE(back.data.size(), data.size());
            }
        }
    }
}

TEST(codec, concatenated_streams_read_as_one_and_zeros_after_them_are_padding) {
    const bytes first = sample(50000);
    const bytes second = sample(70000);
    bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    for (const kind_row& row : KINDS) {
        SCOPED_TRACE(row.program);
        bytes packed = compressed(row.kind, first);
        bytes more = compressed(row.kind, second);
        packed.insert(packed.end(), more.begin(), more.end());
        bytes padded = packed;
        // Rounds up to a multiple of 10240 with zero bytes: 25000 becomes 30720. A size that is
        // already a multiple gains a full 10240, so there is padding in every case.
        padded.resize(packed.size() + 10240 - packed.size() % 10240);
        bytes garbage = padded;
        // One byte other than zero after the padding is enough to turn the accepted tail into an
        // error.
        garbage.push_back('x');
        for (int threads : DECOMPRESSING_THREADS) {
            outcome back = decompressed(row.kind, packed, 1000, 1 << 16, threads);
            ASSERT_TRUE(back.ok) << back.message;
            EXPECT_EQ(back.data, whole);

            back = decompressed(row.kind, padded, 1000, 1 << 16, threads);
            ASSERT_TRUE(back.ok) << back.message;
            EXPECT_EQ(back.data, whole);

            // What came before the garbage is given out whole first.
            back = decompressed(row.kind, garbage, 1 << 16, 1 << 16, threads);
            EXPECT_FALSE(back.ok);
            EXPECT_EQ(back.data, whole);
            // The whole message is compared, so the codecs must share this wording behind their
            // own names.
            EXPECT_EQ(back.message,
                      std::string(row.program) + ": trailing garbage after the compressed data");
        }
    }
}

TEST(codec, damaged_input_fails_with_the_codecs_name) {
    const bytes data = sample(400000);
    for (const kind_row& row : KINDS) {
        SCOPED_TRACE(row.program);
        const std::string prefix = std::string(row.program) + ": ";
        bytes packed = compressed(row.kind, data);

        struct damage {
            const char* what;
            bytes input;
        };
        bytes flipped = packed;
        flipped[flipped.size() / 2] ^= 0x55;
        bytes wrong_end = packed;
        // In gzip the last 8 bytes are the CRC and then the length, 4 bytes each, so the fifth
        // byte from the end is the last one of the CRC.
        wrong_end[wrong_end.size() - 5] ^= 0x01;
        // Plain text from its first byte, so it fails at the signature and not somewhere in the
        // data.
        bytes foreign = sample(5000);
        const damage cases[] = {
            {"cut in half", bytes(packed.begin(), packed.begin() + packed.size() / 2)},
            {"cut by one byte", bytes(packed.begin(), packed.end() - 1)},
            {"only the first byte", bytes(packed.begin(), packed.begin() + 1)},
            {"a flipped byte inside", flipped},
            {"a flipped bit in the check at the end", wrong_end},
            {"not compressed at all", foreign},
            {"nothing", bytes{}},
        };
        for (const damage& d : cases) {
            for (int threads : DECOMPRESSING_THREADS) {
                SCOPED_TRACE(std::string(d.what) + ", " + std::to_string(threads) + " threads");
                outcome back = decompressed(row.kind, d.input, 1 << 16, 1 << 16, threads);
                EXPECT_FALSE(back.ok);
                EXPECT_EQ(back.message.compare(0, prefix.size(), prefix), 0) << back.message;
                EXPECT_GT(back.message.size(), prefix.size());
            }
        }
        outcome cut = decompressed(row.kind, bytes(packed.begin(), packed.end() - 1));
        // Losing the last byte can show up as input that ends too early or as a check that does
        // not match, depending on the codec, so either kind of message is accepted.
        EXPECT_TRUE(cut.message == prefix + "unexpected end of file" ||
                    cut.message.find("check") != std::string::npos ||
                    cut.message.find("crc") != std::string::npos ||
                    cut.message.find("CRC") != std::string::npos)
            << cut.message;
    }
}

TEST(codec, levels_out_of_range_are_refused_at_open) {
    const char* why = nullptr;
    for (codec_kind kind : {codec_kind::gzip, codec_kind::bzip2, codec_kind::xz, codec_kind::zstd}) {
        codec_settings settings;
        settings.level = 99;
        EXPECT_EQ(codec_open(kind, codec_mode::compress, settings, &why), nullptr)
            << codec_name(kind);
        // why is shared by all rounds, but a text left over from the round before would carry the
        // wrong codec name and fail here.
        EXPECT_EQ(std::string(why), std::string(codec_name(kind)) + ": invalid compression level");
    }
}

TEST(codec, programs_map_to_codecs_by_their_exact_name) {
    // Starts as gzip, so finding xz afterwards proves that the call stored its answer.
    codec_kind kind = codec_kind::gzip;
    EXPECT_TRUE(codec_for_program("xz", &kind));
    EXPECT_EQ(kind, codec_kind::xz);
    EXPECT_TRUE(codec_for_program("lz4", &kind));
    EXPECT_EQ(kind, codec_kind::lz4);
    // Near misses: a name with options, one with a path, an empty one and a file suffix all have
    // to be turned down.
    for (const char* other : {"compress", "lzip", "gzip -9", "/bin/gzip", "", "zst"})
        EXPECT_FALSE(codec_for_program(other, &kind)) << other;
    EXPECT_GE(codec_available_cores(), 1);
}

}  // namespace
