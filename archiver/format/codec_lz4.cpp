// lz4 frames through liblz4, on the caller's thread, with the settings of
// the lz4 program: independent 4 MiB blocks and a checksum of the content.

#include <lz4frame.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "archiver/format/codec_engine.h"

namespace {

// Input handed to the frame compressor at a time; its output for that
// much goes to a staging area first, as the library wants room for the
// worst case.
constexpr std::size_t PIECE = 64 * 1024;

// lz4_open creates one of the two contexts, and lz4_step takes a non-null compressor to mean
// compression. The stage is used only then; begun and ended keep the frame's header and its end
// from being written twice.
struct lz4_state {
    LZ4F_cctx *compressor = nullptr;
    LZ4F_dctx *decompressor = nullptr;
    LZ4F_preferences_t preferences{};
    unsigned char *stage = nullptr;
    std::size_t stage_capacity = 0;
    std::size_t stage_start = 0;  // unsent bytes are stage[start, end)
    std::size_t stage_end = 0;
    bool begun = false;
    bool ended = false;
};

void lz4_close(void *state)
{
    lz4_state *s = static_cast<lz4_state *>(state);
    LZ4F_freeCompressionContext(s->compressor);
    LZ4F_freeDecompressionContext(s->decompressor);
    std::free(s->stage);
    delete s;
}

void *lz4_open(codec_mode mode, const codec_settings &settings, std::string *message)
{
    lz4_state *s = new (std::nothrow) lz4_state;
    if (s == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    bool made;
    if (mode == codec_mode::decompress) {
        made = !LZ4F_isError(LZ4F_createDecompressionContext(&s->decompressor, LZ4F_VERSION));
    } else {
        LZ4F_preferences_t &p = s->preferences;
        p.frameInfo.blockSizeID = LZ4F_max4MB;
        p.frameInfo.blockMode = LZ4F_blockIndependent;
        p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
        p.compressionLevel = settings.level != CODEC_DEFAULT_LEVEL ? settings.level : 0;
        // Room for the worst a single library call can write: with 4 MiB blocks the library may
        // buffer many 64 KiB pieces and then emit a whole block at once, which the bound allows
        // for. The header's size is added on top.
        s->stage_capacity = LZ4F_compressBound(PIECE, &p) + LZ4F_HEADER_SIZE_MAX;
        s->stage = static_cast<unsigned char *>(std::malloc(s->stage_capacity));
        made = s->stage != nullptr &&
               !LZ4F_isError(LZ4F_createCompressionContext(&s->compressor, LZ4F_VERSION));
    }
    if (made)
        return s;
    *message = "cannot allocate memory";
    lz4_close(s);
    return nullptr;
}

// The staged output, as far as the window takes it; true when all is out.
bool give_staged(lz4_state *s, codec_window *w)
{
    std::size_t count = s->stage_end - s->stage_start;
    if (count > w->out_size)
        count = w->out_size;
    std::memcpy(w->out, s->stage + s->stage_start, count);
    w->out += count;
    w->out_size -= count;
    s->stage_start += count;
    // An empty stage counts as all out, so the first call of compress_step goes straight on to the
    // frame header.
    return s->stage_start == s->stage_end;
}

// Each round empties the stage, then makes one library call that refills it: the header first,
// then a piece at a time, then the end of the frame. The stage must be empty by then, since the
// calls write from its start and would overwrite unsent bytes.
engine_result compress_step(lz4_state *s, codec_window *w, bool finishing, std::string *message)
{
    for (;;) {
        if (!give_staged(s, w))
            return engine_result::progress;
        std::size_t made;
        if (!s->begun) {
            made = LZ4F_compressBegin(s->compressor, s->stage, s->stage_capacity, &s->preferences);
            s->begun = true;
        } else if (w->in_size > 0) {
            std::size_t piece = w->in_size < PIECE ? w->in_size : PIECE;
            made = LZ4F_compressUpdate(s->compressor, s->stage, s->stage_capacity, w->in, piece,
                                       nullptr);
            // A successful update takes the whole piece, even when it returns 0 bytes because the
            // data is only buffered so far.
            if (!LZ4F_isError(made)) {
                w->in += piece;
                w->in_size -= piece;
            }
        } else if (finishing && !s->ended) {
            made = LZ4F_compressEnd(s->compressor, s->stage, s->stage_capacity, nullptr);
            s->ended = true;
        } else {
            // Reached only with the stage empty, so stream_end means that the frame's last bytes
            // are in the window already.
            return s->ended ? engine_result::stream_end : engine_result::progress;
        }
        if (LZ4F_isError(made)) {
            *message = LZ4F_getErrorName(made);
            return engine_result::error;
        }
        s->stage_start = 0;
        s->stage_end = made;
    }
}

engine_result lz4_step(void *state, codec_window *w, bool finishing, std::string *message)
{
    lz4_state *s = static_cast<lz4_state *>(state);
    if (s->compressor != nullptr)
        return compress_step(s, w, finishing, message);
    std::size_t out_size = w->out_size;
    std::size_t in_size = w->in_size;
    // Both sizes go in as the room offered and come back as the bytes used, so they move the
    // window directly.
    std::size_t code = LZ4F_decompress(s->decompressor, w->out, &out_size, w->in, &in_size,
                                       nullptr);
    w->in += in_size;
    w->in_size -= in_size;
    w->out += out_size;
    w->out_size -= out_size;
    if (LZ4F_isError(code)) {
        *message = LZ4F_getErrorName(code);
        return engine_result::error;
    }
    // 0 means the frame is decoded and its output flushed; any other value that is no error hints
    // at how much input to offer next, which is not used here.
    return code == 0 ? engine_result::stream_end : engine_result::progress;
}

bool lz4_restart(void *state, std::string *)
{
    LZ4F_resetDecompressionContext(static_cast<lz4_state *>(state)->decompressor);
    return true;
}

}  // namespace

const codec_engine lz4_engine = {lz4_open, lz4_step, lz4_restart, lz4_close};
