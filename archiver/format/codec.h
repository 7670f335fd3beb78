#pragma once
// The built-in compression codecs: gzip, bzip2, xz, zstd and lz4, each
// opened for compression or decompression, fed, and finished.
//
// A codec moves bytes from an input window to an output window, both of
// which the caller owns; it never blocks on anything but its own workers.
// Failures are statuses: the codec's message (codec_message) names the
// codec and says what went wrong.  Decompression reads concatenated
// streams of the same kind as one, and takes zero bytes after the last
// stream as padding.
//
// gzip, xz and zstd compress on several threads when asked to.  The
// threads live inside the codec: the caller sees the same interface, and a
// worker's failure comes back as the status of the caller's next call.
// The compressed bytes depend only on the input, the level and the block
// size, never on the number of threads.

#include <climits>
#include <cstddef>

enum class codec_kind { gzip, bzip2, xz, zstd, lz4 };

enum class codec_mode { compress, decompress };

enum class codec_status {
    more,    // call again: with more input, or more room for output
    done,    // finishing: everything is out (compression), or the data
             // ended where a stream ends (decompression)
    failed,  // see codec_message; the codec takes no more calls but close
};

// The level of a codec's own choosing.
constexpr int CODEC_DEFAULT_LEVEL = INT_MIN;

struct codec_settings {
    int level = CODEC_DEFAULT_LEVEL;
    int threads = 1;             // 0: every core this process may run on
    std::size_t block_size = 0;  // gzip: input bytes per member (0: 1 MiB);
                                 // zstd: per frame (0: 8 MiB)
};

// The windows of one call: the codec takes from the front of `in` and
// fills `out` from its front, advancing the pointers and shrinking the
// sizes by what it took and gave.
struct codec_window {
    const unsigned char *in = nullptr;
    std::size_t in_size = 0;
    unsigned char *out = nullptr;
    std::size_t out_size = 0;
};

struct codec;

// A new codec, or null when its memory or its library refused (then
// `*message` says why, naming the codec).
codec *codec_open(codec_kind kind, codec_mode mode, const codec_settings &settings,
                  const char **message);

// Moves what it can from window->in to window->out.  Returns more, or
// failed.  Compression may keep input back until a block is full.
codec_status codec_feed(codec *c, codec_window *window);

// No input follows what window->in holds.  Returns more while output is
// left to give (call again with room), done at the end, failed otherwise:
// a decompressor whose input stopped inside a stream fails with
// "unexpected end of file".
codec_status codec_finish(codec *c, codec_window *window);

// What failed, naming the codec ("xz: compressed data is corrupt").
const char *codec_message(const codec *c);

// Stops the workers and frees everything.  Null is allowed.
void codec_close(codec *c);

// The program name the codec stands in for: "gzip", "bzip2", ...
const char *codec_name(codec_kind kind);

// The codec for a compression program name; false when there is none.
bool codec_for_program(const char *program, codec_kind *kind);

// The cores this process may run on (at least 1).
int codec_available_cores();
