// zstd through libzstd.
//
// Compression always runs in the library's threaded mode, with at least
// one worker: that mode cuts the input into jobs of a size that depends on
// the level alone, so the frame is the same whatever the number of
// workers (zero workers would make another one).

#include <zstd.h>

#include <new>

#include "archiver/format/codec_engine.h"

namespace {

constexpr int DEFAULT_LEVEL = 3;

struct zstd_state {
    ZSTD_CCtx* compressor = nullptr;
    ZSTD_DCtx* decompressor = nullptr;
};

bool set(ZSTD_CCtx* c, ZSTD_cParameter parameter, int value, std::string* message) {
    std::size_t code = ZSTD_CCtx_setParameter(c, parameter, value);
    if (!ZSTD_isError(code)) return true;
    *message = ZSTD_getErrorName(code);
    return false;
}

// The library starts its workers at the first call: made here, inside
// the open, they start as the codec layer starts its threads.
bool start_workers(ZSTD_CCtx* c, std::string* message) {
    ZSTD_inBuffer in = {nullptr, 0, 0};
    ZSTD_outBuffer out = {nullptr, 0, 0};
    std::size_t code = ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue);
    if (!ZSTD_isError(code)) return true;
    *message = ZSTD_getErrorName(code);
    return false;
}

void zstd_close(void* state) {
    zstd_state* s = static_cast<zstd_state*>(state);
    ZSTD_freeCCtx(s->compressor);
    ZSTD_freeDCtx(s->decompressor);
    delete s;
}

void* zstd_open(codec_mode mode, const codec_settings& settings, std::string* message) {
    zstd_state* s = new (std::nothrow) zstd_state;
    if (s == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    if (mode == codec_mode::decompress) {
        s->decompressor = ZSTD_createDCtx();
        if (s->decompressor != nullptr) return s;
        *message = "cannot allocate memory";
        zstd_close(s);
        return nullptr;
    }
    s->compressor = ZSTD_createCCtx();
    if (s->compressor == nullptr) {
        *message = "cannot allocate memory";
        zstd_close(s);
        return nullptr;
    }
    int level = settings.level != CODEC_DEFAULT_LEVEL ? settings.level : DEFAULT_LEVEL;
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
        *message = "invalid compression level";
        zstd_close(s);
        return nullptr;
    }
    if (set(s->compressor, ZSTD_c_compressionLevel, level, message) &&
        set(s->compressor, ZSTD_c_checksumFlag, 1, message) &&
        set(s->compressor, ZSTD_c_nbWorkers, codec_thread_count(settings), message) &&
        start_workers(s->compressor, message))
        return s;
    zstd_close(s);
    return nullptr;
}

engine_result zstd_step(void* state, codec_window* w, bool finishing, std::string* message) {
    zstd_state* s = static_cast<zstd_state*>(state);
    ZSTD_inBuffer in = {w->in, w->in_size, 0};
    ZSTD_outBuffer out = {w->out, w->out_size, 0};
    std::size_t code;
    if (s->compressor != nullptr)
        code = ZSTD_compressStream2(s->compressor, &out, &in,
                                    finishing ? ZSTD_e_end : ZSTD_e_continue);
    else
        code = ZSTD_decompressStream(s->decompressor, &out, &in);
    w->in += in.pos;
    w->in_size -= in.pos;
    w->out += out.pos;
    w->out_size -= out.pos;
    if (ZSTD_isError(code)) {
        *message = ZSTD_getErrorName(code);
        return engine_result::error;
    }
    // 0: a frame decoded and given out whole, or everything compressed
    // and flushed.
    if (code == 0 && (s->compressor == nullptr || finishing)) return engine_result::stream_end;
    return engine_result::progress;
}

bool zstd_restart(void* state, std::string* message) {
    zstd_state* s = static_cast<zstd_state*>(state);
    std::size_t code = ZSTD_DCtx_reset(s->decompressor, ZSTD_reset_session_only);
    if (!ZSTD_isError(code)) return true;
    *message = ZSTD_getErrorName(code);
    return false;
}

}  // namespace

const codec_engine zstd_engine = {zstd_open, zstd_step, zstd_restart, zstd_close};
