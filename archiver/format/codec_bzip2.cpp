// bzip2 through libbz2, on the caller's thread.

#include <bzlib.h>

#include <climits>
#include <new>

#include "archiver/format/codec_engine.h"

namespace {

// mode is set once in bzip2_open and picks one of each pair of libbz2 calls. started holds only
// between a successful init and its end call, so stop can run on a state whose init failed.
struct bzip2_state {
    bz_stream stream{};
    codec_mode mode = codec_mode::compress;
    bool started = false;
};

const char *bzip2_failure(int code)
{
    switch (code) {
    case BZ_MEM_ERROR: return "cannot allocate memory";
    case BZ_DATA_ERROR_MAGIC: return "bad magic number (not bzip2 data)";
    case BZ_DATA_ERROR: return "data integrity (CRC) error in data";
    case BZ_PARAM_ERROR: return "invalid compression level";
    default: return "internal error";
    }
}

// Clearing the stream leaves the allocator pointers null, which makes libbz2 use malloc and free,
// and drops what an earlier stream left behind. The level reaches only the compressor.
bool start(bzip2_state *s, int level, std::string *message)
{
    s->stream = bz_stream{};
    int code = s->mode == codec_mode::compress ? BZ2_bzCompressInit(&s->stream, level, 0, 0)
                                               : BZ2_bzDecompressInit(&s->stream, 0, 0);
    s->started = code == BZ_OK;
    if (!s->started)
        *message = bzip2_failure(code);
    return s->started;
}

void stop(bzip2_state *s)
{
    if (!s->started)
        return;
    if (s->mode == codec_mode::compress)
        BZ2_bzCompressEnd(&s->stream);
    else
        BZ2_bzDecompressEnd(&s->stream);
    s->started = false;
}

void *bzip2_open(codec_mode mode, const codec_settings &settings, std::string *message)
{
    bzip2_state *s = new (std::nothrow) bzip2_state;
    if (s == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    s->mode = mode;
    if (start(s, settings.level != CODEC_DEFAULT_LEVEL ? settings.level : 9, message))
        return s;
    delete s;
    return nullptr;
}

engine_result bzip2_step(void *state, codec_window *w, bool finishing, std::string *message)
{
    bzip2_state *s = static_cast<bzip2_state *>(state);
    bz_stream &z = s->stream;
    // libbz2 counts in unsigned int, so a larger window is offered in part: of 5 GiB it sees 4 GiB
    // minus one byte, and the rest stays in the window for the next step.
    unsigned in_size = w->in_size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(w->in_size);
    unsigned out_size = w->out_size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(w->out_size);
    z.next_in = const_cast<char *>(reinterpret_cast<const char *>(w->in));
    z.avail_in = in_size;
    z.next_out = reinterpret_cast<char *>(w->out);
    z.avail_out = out_size;
    int code = s->mode == codec_mode::compress ? BZ2_bzCompress(&z, finishing ? BZ_FINISH : BZ_RUN)
                                               : BZ2_bzDecompress(&z);
    // What libbz2 left is subtracted from what it was offered: 1000 bytes offered and 300 left
    // move the window on by 700. This comes before the look at the code, so the window also moves
    // on at stream end and on error.
    w->in += in_size - z.avail_in;
    w->in_size -= in_size - z.avail_in;
    w->out += out_size - z.avail_out;
    w->out_size -= out_size - z.avail_out;
    if (code == BZ_STREAM_END)
        return engine_result::stream_end;
    // BZ_FINISH_OK means that compressed output is still waiting for room; the caller must step
    // again with finishing set until BZ_STREAM_END.
    if (code == BZ_OK || code == BZ_RUN_OK || code == BZ_FINISH_OK)
        return engine_result::progress;
    *message = bzip2_failure(code);
    return engine_result::error;
}

bool bzip2_restart(void *state, std::string *message)
{
    bzip2_state *s = static_cast<bzip2_state *>(state);
    stop(s);
    return start(s, 9, message);
}

void bzip2_close(void *state)
{
    bzip2_state *s = static_cast<bzip2_state *>(state);
    stop(s);
    delete s;
}

}  // namespace

const codec_engine bzip2_engine = {bzip2_open, bzip2_step, bzip2_restart, bzip2_close};
