// zstd through libzstd.
//
// Compression cuts the input into pieces of a fixed size (8 MiB unless the
// settings say otherwise) and makes each one a frame of its own, with its
// content size in the frame header; the frames one after another are one
// valid zstd stream.  A pool of workers compresses the pieces, each with
// the library on the whole piece, and the frames are written in input
// order: the output depends on the input, the level and the frame size
// alone, never on the number of workers.  What it costs: each frame starts
// without the data before it, and carries a header and a checksum of its
// own: at the default level about 0.2% on a tree of mixed files and 2% on
// source text alone; at the high levels, whose window is as large as a
// frame, 7% (level 9) to 10% (level 19) on source text.
//
// Decompression: with more than one thread, frames that carry their
// content size (up to the frame size) are cut from the stream whole,
// without decoding them, and decoded by a pool of workers, their output
// given in order.  Any other frame (no content size, a larger one, a
// skippable frame, something that is no frame) goes through the library's
// stream decoder on this thread, as does everything on one thread.

#include <zstd.h>

#include <cstdint>
#include <new>

#include "archiver/format/codec_engine.h"
#include "archiver/format/codec_pool.h"

namespace {

constexpr int DEFAULT_LEVEL = 3;
constexpr std::size_t DEFAULT_FRAME_SIZE = 8u << 20;
// Frames whose content is larger are decoded as a stream (and frames of
// ours are never larger).
constexpr std::size_t FRAME_LIMIT = 8u << 20;
constexpr std::uint32_t FRAME_MAGIC = 0xFD2FB528u;
constexpr std::size_t BLOCK_LIMIT = 128u << 10;

std::uint32_t get_le(const unsigned char *at, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}

// --- compression ------------------------------------------------------------

struct zstd_compressor {
    int level = DEFAULT_LEVEL;
    std::size_t frame_size = DEFAULT_FRAME_SIZE;
    std::size_t out_capacity = 0;
    codec_pool *pool = nullptr;
    pool_compress_state progress;
};

void *make_compressor(void *context)
{
    zstd_compressor *z = static_cast<zstd_compressor *>(context);
    ZSTD_CCtx *c = ZSTD_createCCtx();
    if (c == nullptr)
        return nullptr;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, z->level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1))) {
        ZSTD_freeCCtx(c);
        return nullptr;
    }
    return c;
}

void free_compressor(void *worker)
{
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(worker));
}

bool compress_frame(void *worker, pool_job *job)
{
    std::size_t size = ZSTD_compress2(static_cast<ZSTD_CCtx *>(worker), job->out, job->out_capacity,
                                      job->in, job->in_size);
    if (ZSTD_isError(size))
        return false;
    job->out_size = size;
    return true;
}

void *open_compressor(const codec_settings &settings, std::string *message)
{
    zstd_compressor *z = new (std::nothrow) zstd_compressor;
    if (z == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    if (settings.level != CODEC_DEFAULT_LEVEL)
        z->level = settings.level;
    if (z->level < ZSTD_minCLevel() || z->level > ZSTD_maxCLevel()) {
        *message = "invalid compression level";
        delete z;
        return nullptr;
    }
    if (settings.block_size != 0)
        z->frame_size = settings.block_size;
    if (z->frame_size > FRAME_LIMIT)
        z->frame_size = FRAME_LIMIT;
    z->out_capacity = ZSTD_compressBound(z->frame_size);
    int threads = codec_thread_count(settings);
    pool_work work;
    work.make = make_compressor;
    work.free = free_compressor;
    work.run = compress_frame;
    work.context = z;
    // Two more frames than workers: every worker busy while the caller
    // fills the next frame and gives out the oldest.
    z->pool = pool_open(work, threads, threads > 1 ? static_cast<std::size_t>(threads) + 2 : 1);
    if (z->pool == nullptr) {
        *message = "cannot allocate memory";
        delete z;
        return nullptr;
    }
    return z;
}

engine_result compress_step(zstd_compressor *z, codec_window *w, bool finishing,
                            std::string *message)
{
    return pool_compress_step(z->pool, w, finishing, z->frame_size, z->out_capacity, &z->progress,
                              "cannot compress a frame", message);
}

void close_compressor(zstd_compressor *z)
{
    pool_close(z->pool);
    delete z;
}

// --- decompression on this thread -------------------------------------------

engine_result stream_step(ZSTD_DCtx *d, codec_window *w, std::string *message)
{
    ZSTD_inBuffer in = {w->in, w->in_size, 0};
    ZSTD_outBuffer out = {w->out, w->out_size, 0};
    std::size_t code = ZSTD_decompressStream(d, &out, &in);
    w->in += in.pos;
    w->in_size -= in.pos;
    w->out += out.pos;
    w->out_size -= out.pos;
    if (ZSTD_isError(code)) {
        *message = ZSTD_getErrorName(code);
        return engine_result::error;
    }
    // 0: a frame decoded and given out whole.
    return code == 0 ? engine_result::stream_end : engine_result::progress;
}

// --- decompressing frames in parallel ---------------------------------------

// Where the walk over the frame being collected stands.
struct frame_walk {
    std::size_t header = 0;   // the frame header's size; 0: not known yet
    std::size_t content = 0;  // the content size it gives
    bool checksum = false;
    std::size_t next = 0;  // of pending: the next block header
    std::size_t size = 0;  // the whole frame's; 0: not known yet
};

struct frame_reader {
    pool_reader reader;
    ZSTD_DCtx *stream = nullptr;
    frame_walk walk;
};

void *make_decompressor(void *)
{
    return ZSTD_createDCtx();
}

void free_decompressor(void *worker)
{
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(worker));
}

bool decompress_frame(void *worker, pool_job *job)
{
    std::size_t size = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(worker), job->out,
                                           job->out_capacity, job->in, job->in_size);
    if (ZSTD_isError(size) || size != job->out_capacity)
        return false;
    job->out_size = size;
    return true;
}

// Collects the frame by its header and block headers, without decoding
// it.  FOREIGN: not a frame for the workers (no content size, too large,
// skippable, or not a frame at all): the stream decoder takes it.
unit_walk collect_frame(void *engine, pool_reader *r, codec_window *w, std::size_t *output)
{
    frame_walk &k = static_cast<frame_reader *>(engine)->walk;
    if (r->pending.empty())
        k = frame_walk{};  // a new frame
    if (k.header == 0) {
        // The magic, the descriptor byte, then the window byte unless the
        // frame is a single segment, the dictionary id and the content size.
        if (!pool_reader_take(r, w, 5))
            return unit_walk::MORE;
        const unsigned char *p = r->pending.data();
        if (get_le(p, 4) != FRAME_MAGIC)
            return unit_walk::FOREIGN;
        unsigned descriptor = p[4];
        unsigned size_flag = descriptor >> 6;
        bool single = (descriptor & 0x20) != 0;
        static const std::size_t ID_SIZE[] = {0, 1, 2, 4};
        static const std::size_t CONTENT_SIZE[] = {0, 2, 4, 8};
        std::size_t content_size = size_flag == 0 && single ? 1 : CONTENT_SIZE[size_flag];
        if ((descriptor & 0x08) != 0 || content_size == 0)
            return unit_walk::FOREIGN;
        std::size_t header = 5 + (single ? 0 : 1) + ID_SIZE[descriptor & 3] + content_size;
        if (!pool_reader_take(r, w, header))
            return unit_walk::MORE;
        p = r->pending.data();
        unsigned long long content = 0;
        for (std::size_t i = content_size; i > 0; --i)
            content = content << 8 | p[header - content_size + i - 1];
        if (content_size == 2)
            content += 256;
        if (content > FRAME_LIMIT)
            return unit_walk::FOREIGN;
        k.header = header;
        k.content = static_cast<std::size_t>(content);
        k.checksum = (descriptor & 0x04) != 0;
        k.next = header;
    }
    while (k.size == 0) {
        if (!pool_reader_take(r, w, k.next + 3))
            return unit_walk::MORE;
        std::uint32_t block = get_le(r->pending.data() + k.next, 3);
        std::uint32_t type = block >> 1 & 3;
        std::size_t size = block >> 3;
        if (type == 3 || size > BLOCK_LIMIT)
            return unit_walk::FOREIGN;
        k.next += 3 + (type == 1 ? 1 : size);
        if (block & 1)
            k.size = k.next + (k.checksum ? 4 : 0);
        // Blocks hold at most what they give, and 128 KiB each.
        if (k.next - k.header > k.content + (k.content / BLOCK_LIMIT + 1) * (3 + BLOCK_LIMIT))
            return unit_walk::FOREIGN;
        if (k.size == 0 && !pool_reader_take(r, w, k.next))
            return unit_walk::MORE;
    }
    if (!pool_reader_take(r, w, k.size))
        return unit_walk::MORE;
    *output = k.content;
    return unit_walk::WHOLE;
}

engine_result frame_stream(void *engine, codec_window *w, std::string *message)
{
    return stream_step(static_cast<frame_reader *>(engine)->stream, w, message);
}

void restart_frames(frame_reader *r)
{
    pool_reader_restart(&r->reader);
    r->walk = frame_walk{};
    ZSTD_DCtx_reset(r->stream, ZSTD_reset_session_only);
}

engine_result read_frames(frame_reader *r, codec_window *w, bool finishing, std::string *message)
{
    pool_read_engine engine;
    engine.engine = r;
    engine.first = FRAME_MAGIC & 0xff;
    engine.collect = collect_frame;
    engine.stream = frame_stream;
    engine.corrupt = "Data corruption detected";
    return pool_read_step(&r->reader, engine, w, finishing, message);
}

// --- the engine ---------------------------------------------------------------

struct zstd_state {
    zstd_compressor *compressor = nullptr;
    ZSTD_DCtx *decompressor = nullptr;  // one thread
    frame_reader *frames = nullptr;     // more
};

void zstd_close(void *state)
{
    zstd_state *s = static_cast<zstd_state *>(state);
    if (s->compressor != nullptr)
        close_compressor(s->compressor);
    if (s->frames != nullptr) {
        pool_close(s->frames->reader.pool);
        ZSTD_freeDCtx(s->frames->stream);
        delete s->frames;
    }
    ZSTD_freeDCtx(s->decompressor);
    delete s;
}

void *zstd_open(codec_mode mode, const codec_settings &settings, std::string *message)
{
    zstd_state *s = new (std::nothrow) zstd_state;
    if (s == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    int threads = codec_thread_count(settings);
    if (mode == codec_mode::compress) {
        s->compressor = static_cast<zstd_compressor *>(open_compressor(settings, message));
        if (s->compressor != nullptr)
            return s;
        delete s;
        return nullptr;
    }
    if (threads > 1) {
        s->frames = new (std::nothrow) frame_reader;
        if (s->frames != nullptr) {
            pool_work work;
            work.make = make_decompressor;
            work.free = free_decompressor;
            work.run = decompress_frame;
            // Two more frames than workers, of at most FRAME_LIMIT each way.
            s->frames->reader.pool = pool_open(work, threads,
                                               static_cast<std::size_t>(threads) + 2);
            s->frames->stream = ZSTD_createDCtx();
            if (s->frames->reader.pool != nullptr && s->frames->stream != nullptr) {
                restart_frames(s->frames);
                return s;
            }
        }
    } else {
        s->decompressor = ZSTD_createDCtx();
        if (s->decompressor != nullptr)
            return s;
    }
    *message = "cannot allocate memory";
    zstd_close(s);
    return nullptr;
}

engine_result zstd_step(void *state, codec_window *w, bool finishing, std::string *message)
{
    zstd_state *s = static_cast<zstd_state *>(state);
    if (s->compressor != nullptr)
        return compress_step(s->compressor, w, finishing, message);
    if (s->frames != nullptr)
        return read_frames(s->frames, w, finishing, message);
    return stream_step(s->decompressor, w, message);
}

bool zstd_restart(void *state, std::string *message)
{
    zstd_state *s = static_cast<zstd_state *>(state);
    if (s->frames != nullptr) {
        restart_frames(s->frames);
        return true;
    }
    std::size_t code = ZSTD_DCtx_reset(s->decompressor, ZSTD_reset_session_only);
    if (!ZSTD_isError(code))
        return true;
    *message = ZSTD_getErrorName(code);
    return false;
}

bool zstd_decodes_in_parallel(const unsigned char *start, std::size_t size)
{
    unsigned long long content = ZSTD_getFrameContentSize(start, size);
    return content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR &&
           content <= FRAME_LIMIT;
}

}  // namespace

const codec_engine zstd_engine = {zstd_open, zstd_step, zstd_restart, zstd_close,
                                  zstd_decodes_in_parallel};
