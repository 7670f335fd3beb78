// gzip: libdeflate compresses, ISA-L and libdeflate inflate.
//
// libdeflate compresses a whole buffer at a time, about twice as fast as
// zlib at the same level, so the input is cut into blocks of a fixed size
// and each block becomes one gzip member; the members one after another are
// one valid gzip file, which every gzip reader takes in as one stream.  The
// blocks are compressed by a pool of workers, at most two blocks per worker
// in flight, and written in input order: the output depends on the block
// size and the level alone.  What it costs: the 28 bytes of a member's
// header (with the member's size in an extra field) and trailer per
// block, and each block starts without the previous 32 KiB as dictionary
// (about 0.3% on 1 MiB blocks).
//
// On one thread ISA-L inflates as a stream, about twice as fast as zlib.
// It is loaded when a gzip stream is first decompressed, so that every
// other run starts without it.  On more, the members that carry their size
// are inflated in parallel (see read_members).

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archiver/format/codec_engine.h"
#include "archiver/format/codec_pool.h"

namespace {

constexpr std::size_t DEFAULT_BLOCK_SIZE = 1 << 20;
constexpr int DEFAULT_LEVEL = 6;

// --- compression ------------------------------------------------------------

// A member of ours: the gzip header with an extra field that holds the
// member's whole size (subfield "SZ", 4 bytes), the deflate data, the CRC
// and the size of the input.  Readers that do not know the subfield pass
// over it; ours cut the stream into members without inflating it.
constexpr std::size_t HEADER_SIZE = 20;
constexpr std::size_t TRAILER_SIZE = 8;
constexpr unsigned char HEADER[HEADER_SIZE - 4] = {
    0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff,  // deflate, FEXTRA, no time, any OS
    8,    0,                                // XLEN
    'S',  'Z',  4, 0,                       // the subfield and its length
};
// Members longer than this are not ours (nor worth holding whole).
constexpr std::size_t MEMBER_LIMIT = 64u << 20;

void put_le32(unsigned char *at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t get_le32(const unsigned char *at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

struct gzip_compressor {
    int level = DEFAULT_LEVEL;
    std::size_t block_size = DEFAULT_BLOCK_SIZE;
    std::size_t out_capacity = 0;
    codec_pool *pool = nullptr;
    pool_compress_state progress;
};

void *make_deflater(void *context)
{
    return libdeflate_alloc_compressor(static_cast<gzip_compressor *>(context)->level);
}

void free_deflater(void *worker)
{
    libdeflate_free_compressor(static_cast<libdeflate_compressor *>(worker));
}

bool deflate_member(void *worker, pool_job *job)
{
    libdeflate_compressor *compressor = static_cast<libdeflate_compressor *>(worker);
    std::size_t room = job->out_capacity - HEADER_SIZE - TRAILER_SIZE;
    std::size_t size = libdeflate_deflate_compress(compressor, job->in, job->in_size,
                                                   job->out + HEADER_SIZE, room);
    if (size == 0)
        return false;
    std::size_t total = HEADER_SIZE + size + TRAILER_SIZE;
    std::memcpy(job->out, HEADER, sizeof HEADER);
    put_le32(job->out + sizeof HEADER, static_cast<std::uint32_t>(total));
    unsigned char *trailer = job->out + HEADER_SIZE + size;
    put_le32(trailer, libdeflate_crc32(0, job->in, job->in_size));
    put_le32(trailer + 4, static_cast<std::uint32_t>(job->in_size));
    job->out_size = total;
    return true;
}

void free_compressor(gzip_compressor *g)
{
    pool_close(g->pool);
    delete g;
}

void *open_compressor(const codec_settings &settings, std::string *message)
{
    gzip_compressor *g = new (std::nothrow) gzip_compressor;
    if (g == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    if (settings.level != CODEC_DEFAULT_LEVEL)
        g->level = settings.level;
    if (settings.block_size != 0)
        g->block_size = settings.block_size;
    if (g->block_size > MEMBER_LIMIT / 2)
        g->block_size = MEMBER_LIMIT / 2;
    libdeflate_compressor *probe = libdeflate_alloc_compressor(g->level);
    if (probe == nullptr) {
        *message = g->level < 0 || g->level > 12 ? "invalid compression level"
                                                 : "cannot allocate memory";
        delete g;
        return nullptr;
    }
    g->out_capacity = libdeflate_deflate_compress_bound(probe, g->block_size) + HEADER_SIZE +
                      TRAILER_SIZE;
    libdeflate_free_compressor(probe);
    int threads = codec_thread_count(settings);
    pool_work work;
    work.make = make_deflater;
    work.free = free_deflater;
    work.run = deflate_member;
    work.context = g;
    // Two blocks per worker keep every worker busy while the caller takes
    // the oldest block's output.
    g->pool = pool_open(work, threads, threads > 1 ? 2 * static_cast<std::size_t>(threads) : 1);
    if (g->pool == nullptr) {
        *message = "cannot allocate memory";
        delete g;
        return nullptr;
    }
    return g;
}

engine_result compress_step(gzip_compressor *g, codec_window *w, bool finishing,
                            std::string *message)
{
    return pool_compress_step(g->pool, w, finishing, g->block_size, g->out_capacity, &g->progress,
                              "cannot compress a block", message);
}

// --- decompression ----------------------------------------------------------

// Output windows smaller than this are filled from a staging area: the
// inflater is only ever given room of at least this much.
constexpr std::size_t STAGE_SIZE = 64 * 1024;

// The inflater reads a few bytes ahead and, at the end of a member, hands
// back those that follow it, as bytes before its current input.  So it
// reads from an input area of its own that keeps the last HISTORY bytes in
// front of what it has not read yet.
constexpr std::size_t HISTORY = 16;
constexpr std::size_t INPUT_SIZE = 64 * 1024;

struct gzip_decompressor {
    inflate_state state{};  // zeroed: the init leaves some fields alone
    unsigned char stage[STAGE_SIZE];
    std::size_t stage_start = 0;  // staged output not given is
    std::size_t stage_end = 0;    // stage[start, end)
    bool finished = false;        // the member ended (its output staged)
    unsigned char input[HISTORY + INPUT_SIZE];
    std::size_t input_start = HISTORY;  // unread input is
    std::size_t input_end = HISTORY;    // input[start, end)
};

struct inflate_library {
    void (*init)(inflate_state *) = nullptr;
    int (*inflate)(inflate_state *) = nullptr;
};

// The library's two entries, or null when it cannot be loaded.
const inflate_library *inflate_entries()
{
    static const inflate_library entries = [] {
        inflate_library found;
        void *library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return found;
        found.init = reinterpret_cast<void (*)(inflate_state *)>(
            dlsym(library, "isal_inflate_init"));
        found.inflate = reinterpret_cast<int (*)(inflate_state *)>(dlsym(library, "isal_inflate"));
        return found;
    }();
    return entries.init != nullptr && entries.inflate != nullptr ? &entries : nullptr;
}

void start_inflate(gzip_decompressor *d)
{
    inflate_entries()->init(&d->state);
    d->state.crc_flag = ISAL_GZIP;
    d->stage_start = d->stage_end = 0;
    d->finished = false;
    d->input_start = d->input_end = HISTORY;
}

const char *inflate_failure(int code)
{
    switch (code) {
    case ISAL_INVALID_WRAPPER: return "not in gzip format";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "invalid compressed data--crc error";
    default: return "invalid compressed data--format violated";
    }
}

// Moves input from the window into the inflater's own area once it has
// read all it had, keeping the bytes before it.
void take_inflater_input(gzip_decompressor *d, codec_window *w)
{
    if (d->input_start != d->input_end || w->in_size == 0)
        return;
    std::memmove(d->input, d->input + d->input_end - HISTORY, HISTORY);
    std::size_t count = w->in_size < INPUT_SIZE ? w->in_size : INPUT_SIZE;
    std::memcpy(d->input + HISTORY, w->in, count);
    w->in += count;
    w->in_size -= count;
    d->input_start = HISTORY;
    d->input_end = HISTORY + count;
}

// One call of the inflater into `out` (`*out_size` bytes).  False when the
// data is bad.
bool inflate_into(gzip_decompressor *d, unsigned char *out, std::size_t *out_size, int *code)
{
    inflate_state &s = d->state;
    std::size_t room = *out_size > UINT_MAX ? UINT_MAX : *out_size;
    s.next_in = d->input + d->input_start;
    s.avail_in = static_cast<std::uint32_t>(d->input_end - d->input_start);
    s.next_out = out;
    s.avail_out = static_cast<std::uint32_t>(room);
    *code = inflate_entries()->inflate(&s);
    *out_size = room - s.avail_out;
    // What it hands back lies inside the area, the kept bytes included.
    if (s.next_in < d->input || s.next_in + s.avail_in != d->input + d->input_end)
        return false;
    d->input_start = static_cast<std::size_t>(s.next_in - d->input);
    if (s.block_state == ISAL_BLOCK_FINISH)
        d->finished = true;
    return *code >= 0;
}

// After a member: the next one starts here at once; zeros end the stream
// (the common part takes the rest of them as padding).
engine_result after_member(gzip_decompressor *d, std::string *message)
{
    std::size_t left = d->input_end - d->input_start;
    if (left == 0)
        return engine_result::stream_end;
    const unsigned char *next = d->input + d->input_start;
    if (next[0] == 0x1f) {
        std::size_t start = d->input_start;
        std::size_t end = d->input_end;
        start_inflate(d);
        d->input_start = start;
        d->input_end = end;
        return engine_result::progress;
    }
    for (std::size_t i = 0; i < left; ++i) {
        if (next[i] != 0) {
            *message = "trailing garbage after the compressed data";
            return engine_result::error;
        }
    }
    d->input_start = d->input_end;
    return engine_result::stream_end;
}

engine_result decompress_step(gzip_decompressor *d, codec_window *w, std::string *message)
{
    for (;;) {
        int code = ISAL_DECOMP_OK;
        bool sound = true;
        if (d->stage_start == d->stage_end && !d->finished) {
            take_inflater_input(d, w);
            if (w->out_size >= STAGE_SIZE) {
                std::size_t given = w->out_size;
                sound = inflate_into(d, w->out, &given, &code);
                w->out += given;
                w->out_size -= given;
            } else {
                std::size_t staged = STAGE_SIZE;
                sound = inflate_into(d, d->stage, &staged, &code);
                d->stage_start = 0;
                d->stage_end = staged;
            }
        }
        d->stage_start += window_give(w, d->stage + d->stage_start, d->stage_end - d->stage_start);
        if (!sound) {
            *message = inflate_failure(code);
            return engine_result::error;
        }
        if (!d->finished || d->stage_start != d->stage_end)
            return engine_result::progress;
        engine_result next = after_member(d, message);
        // A member that follows at once is read on.
        if (next != engine_result::progress)
            return next;
    }
}

// --- decompressing our members in parallel ---------------------------------
//
// With more than one thread, members of ours (the size in their header)
// are cut from the stream whole and inflated by a pool of workers, each
// with libdeflate on the whole member, the output given in order.  A
// member of any other kind, and everything after it up to the end of the
// stream, goes through ISA-L on this thread.

struct member_reader {
    pool_reader reader;
    gzip_decompressor inflater;
};

void *make_inflater(void *)
{
    return libdeflate_alloc_decompressor();
}

void free_inflater(void *worker)
{
    libdeflate_free_decompressor(static_cast<libdeflate_decompressor *>(worker));
}

bool inflate_member(void *worker, pool_job *job)
{
    std::size_t taken = 0;
    std::size_t given = 0;
    libdeflate_result result = libdeflate_gzip_decompress_ex(
        static_cast<libdeflate_decompressor *>(worker), job->in, job->in_size, job->out,
        job->out_capacity, &taken, &given);
    job->out_size = given;
    return result == LIBDEFLATE_SUCCESS && taken == job->in_size && given == job->out_capacity;
}

// The whole size of the member whose header `at` holds, or 0 when it is
// not one of ours.
std::size_t our_member_size(const unsigned char *at)
{
    if (std::memcmp(at, HEADER, 4) != 0 || std::memcmp(at + 10, HEADER + 10, 6) != 0)
        return 0;
    std::size_t size = get_le32(at + 16);
    return size >= HEADER_SIZE + TRAILER_SIZE && size <= MEMBER_LIMIT ? size : 0;
}

// Collects the member by its header, which gives its whole size.
unit_walk collect_member(void *, pool_reader *r, codec_window *w, std::size_t *output)
{
    pool_reader_take(r, w, HEADER_SIZE);
    std::size_t size = 0;
    if (r->pending.size() >= HEADER_SIZE) {
        size = our_member_size(r->pending.data());
        if (size != 0)
            pool_reader_take(r, w, size);
    }
    if ((size == 0 && r->pending.size() < HEADER_SIZE) || r->pending.size() < size)
        return unit_walk::MORE;
    if (size == 0)
        return unit_walk::FOREIGN;
    *output = get_le32(r->pending.data() + size - 4);
    return *output > MEMBER_LIMIT ? unit_walk::FOREIGN : unit_walk::WHOLE;
}

engine_result inflate_stream(void *engine, codec_window *w, std::string *message)
{
    return decompress_step(&static_cast<member_reader *>(engine)->inflater, w, message);
}

engine_result read_members(member_reader *r, codec_window *w, bool finishing, std::string *message)
{
    pool_read_engine engine;
    engine.engine = r;
    engine.first = 0x1f;
    engine.collect = collect_member;
    engine.stream = inflate_stream;
    engine.corrupt = "invalid compressed data";
    return pool_read_step(&r->reader, engine, w, finishing, message);
}

void restart_members(member_reader *r)
{
    pool_reader_restart(&r->reader);
    start_inflate(&r->inflater);
}

// --- the engine ---------------------------------------------------------------

struct gzip_state {
    gzip_compressor *compressor = nullptr;
    gzip_decompressor *decompressor = nullptr;
    member_reader *members = nullptr;
};

void *gzip_open(codec_mode mode, const codec_settings &settings, std::string *message)
{
    gzip_state *state = new (std::nothrow) gzip_state;
    if (state == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    int threads = codec_thread_count(settings);
    if (mode == codec_mode::compress) {
        state->compressor = static_cast<gzip_compressor *>(open_compressor(settings, message));
        if (state->compressor != nullptr)
            return state;
    } else if (inflate_entries() == nullptr) {
        *message = "cannot load the inflate library (libisal.so.2)";
    } else if (threads > 1) {
        state->members = new (std::nothrow) member_reader;
        pool_work work;
        work.make = make_inflater;
        work.free = free_inflater;
        work.run = inflate_member;
        if (state->members != nullptr)
            state->members->reader.pool = pool_open(work, threads,
                                                    2 * static_cast<std::size_t>(threads));
        if (state->members != nullptr && state->members->reader.pool != nullptr) {
            restart_members(state->members);
            return state;
        }
        delete state->members;
        *message = "cannot allocate memory";
    } else {
        state->decompressor = new (std::nothrow) gzip_decompressor;
        if (state->decompressor != nullptr) {
            start_inflate(state->decompressor);
            return state;
        }
        *message = "cannot allocate memory";
    }
    delete state;
    return nullptr;
}

engine_result gzip_step(void *state, codec_window *w, bool finishing, std::string *message)
{
    gzip_state *g = static_cast<gzip_state *>(state);
    if (g->compressor != nullptr)
        return compress_step(g->compressor, w, finishing, message);
    if (g->members != nullptr)
        return read_members(g->members, w, finishing, message);
    return decompress_step(g->decompressor, w, message);
}

bool gzip_restart(void *state, std::string *)
{
    gzip_state *g = static_cast<gzip_state *>(state);
    if (g->members != nullptr)
        restart_members(g->members);
    else
        start_inflate(g->decompressor);
    return true;
}

void gzip_close(void *state)
{
    gzip_state *g = static_cast<gzip_state *>(state);
    if (g->compressor != nullptr)
        free_compressor(g->compressor);
    if (g->members != nullptr)
        pool_close(g->members->reader.pool);
    delete g->members;
    delete g->decompressor;
    delete g;
}

bool gzip_decodes_in_parallel(const unsigned char *start, std::size_t size)
{
    return size >= HEADER_SIZE && our_member_size(start) != 0;
}

}  // namespace

const codec_engine gzip_engine = {gzip_open, gzip_step, gzip_restart, gzip_close,
                                  gzip_decodes_in_parallel};
