// xz through liblzma's threaded coders.
//
// Compression always goes through the threaded encoder, even on one
// thread: it cuts the input into blocks of a size fixed by the preset, so
// that the stream is the same whatever the number of threads.  The
// threaded decoder decodes such blocks in parallel.

#include <lzma.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "archiver/format/codec_engine.h"

namespace {

constexpr std::uint32_t DEFAULT_PRESET = 6;

struct xz_state {
    lzma_stream stream = LZMA_STREAM_INIT;
    codec_mode mode = codec_mode::compress;
    std::uint32_t preset = DEFAULT_PRESET;
    std::uint32_t threads = 1;
};

const char *xz_failure(lzma_ret code)
{
    switch (code) {
    case LZMA_MEM_ERROR: return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    default: return "internal error";
    }
}

// What the threads of one coder may take together: a quarter of the
// memory.
std::uint64_t memory_for_threads()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return std::uint64_t{1} << 30;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4;
}

bool start(xz_state *s, std::string *message)
{
    lzma_mt mt{};
    mt.threads = s->threads;
    lzma_ret code;
    if (s->mode == codec_mode::compress) {
        mt.preset = s->preset;
        mt.check = LZMA_CHECK_CRC64;
        // Each thread of the higher presets needs a hundred MiB or more:
        // fewer threads, the same blocks, the same stream.
        while (mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > memory_for_threads())
            --mt.threads;
        code = lzma_stream_encoder_mt(&s->stream, &mt);
    } else {
        // Past the limit the decoder goes on with one thread.
        mt.memlimit_threading = memory_for_threads();
        mt.memlimit_stop = UINT64_MAX;
        code = lzma_stream_decoder_mt(&s->stream, &mt);
    }
    if (code == LZMA_OK)
        return true;
    *message = code == LZMA_OPTIONS_ERROR && s->mode == codec_mode::compress
                   ? "invalid compression level"
                   : xz_failure(code);
    return false;
}

void *xz_open(codec_mode mode, const codec_settings &settings, std::string *message)
{
    xz_state *s = new (std::nothrow) xz_state;
    if (s == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    s->mode = mode;
    if (settings.level != CODEC_DEFAULT_LEVEL) {
        if (settings.level < 0 || settings.level > 9) {
            *message = "invalid compression level";
            delete s;
            return nullptr;
        }
        s->preset = static_cast<std::uint32_t>(settings.level);
    }
    s->threads = static_cast<std::uint32_t>(codec_thread_count(settings));
    if (start(s, message))
        return s;
    lzma_end(&s->stream);
    delete s;
    return nullptr;
}

engine_result xz_step(void *state, codec_window *w, bool finishing, std::string *message)
{
    xz_state *s = static_cast<xz_state *>(state);
    lzma_stream &z = s->stream;
    z.next_in = w->in;
    z.avail_in = w->in_size;
    z.next_out = w->out;
    z.avail_out = w->out_size;
    lzma_ret code = lzma_code(&z, finishing ? LZMA_FINISH : LZMA_RUN);
    w->in = z.next_in;
    w->in_size = z.avail_in;
    w->out = z.next_out;
    w->out_size = z.avail_out;
    if (code == LZMA_STREAM_END)
        return engine_result::stream_end;
    // No progress possible is for the common part to judge.
    if (code == LZMA_OK || code == LZMA_BUF_ERROR)
        return engine_result::progress;
    *message = xz_failure(code);
    return engine_result::error;
}

bool xz_restart(void *state, std::string *message)
{
    xz_state *s = static_cast<xz_state *>(state);
    lzma_end(&s->stream);
    s->stream = LZMA_STREAM_INIT;
    return start(s, message);
}

void xz_close(void *state)
{
    xz_state *s = static_cast<xz_state *>(state);
    lzma_end(&s->stream);
    delete s;
}

}  // namespace

const codec_engine xz_engine = {xz_open, xz_step, xz_restart, xz_close};
