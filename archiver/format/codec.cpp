#include "archiver/format/codec.h"

#include <sched.h>

#include <cstring>
#include <new>
#include <string>

#include "archiver/format/codec_engine.h"

struct codec {
    codec_kind kind = codec_kind::gzip;
    codec_mode mode = codec_mode::compress;
    const codec_engine* engine = nullptr;
    void* state = nullptr;
    // Decompression: inside a stream, right after one, or in the zeros
    // that complete the last.
    enum { IN_STREAM, BETWEEN_STREAMS, IN_PADDING } phase = IN_STREAM;
    bool failed = false;
    std::string message;
};

namespace {

struct codec_entry {
    codec_kind kind;
    const char* name;
    const codec_engine* engine;
};

const codec_entry codec_table[] = {
    {codec_kind::gzip, "gzip", &gzip_engine},
    {codec_kind::bzip2, "bzip2", &bzip2_engine},
    {codec_kind::xz, "xz", &xz_engine},
    {codec_kind::zstd, "zstd", &zstd_engine},
    {codec_kind::lz4, "lz4", &lz4_engine},
};

const codec_entry& entry_for(codec_kind kind) {
    for (const codec_entry& entry : codec_table)
        if (entry.kind == kind) return entry;
    return codec_table[0];
}

codec_status fail(codec* c, const std::string& what) {
    c->failed = true;
    c->message = std::string(codec_name(c->kind)) + ": " + what;
    return codec_status::failed;
}

// Whether a byte can begin another stream of the kind: its signature's
// first byte, or for zstd and lz4 a skippable frame's.
bool may_begin_stream(codec_kind kind, unsigned char byte) {
    switch (kind) {
    case codec_kind::gzip: return byte == 0x1f;
    case codec_kind::bzip2: return byte == 'B';
    case codec_kind::xz: return byte == 0xfd;
    case codec_kind::zstd: return byte == 0x28 || (byte & 0xf0) == 0x50;
    case codec_kind::lz4: return byte == 0x04 || (byte & 0xf0) == 0x50;
    }
    return false;
}

// The bytes after a stream: zeros are padding to the end; anything else
// must begin another stream.
codec_status between_streams(codec* c, codec_window* w) {
    if (c->phase == codec::IN_PADDING || w->in[0] == 0) {
        c->phase = codec::IN_PADDING;
        for (std::size_t i = 0; i < w->in_size; ++i)
            if (w->in[i] != 0) return fail(c, "trailing garbage after the compressed data");
        w->in += w->in_size;
        w->in_size = 0;
        return codec_status::more;
    }
    if (!may_begin_stream(c->kind, w->in[0]))
        return fail(c, "trailing garbage after the compressed data");
    std::string message;
    if (!c->engine->restart(c->state, &message)) return fail(c, message);
    c->phase = codec::IN_STREAM;
    return codec_status::more;
}

// Decompression until the windows allow no more.  `finishing`: an input
// that stops inside a stream is cut short.
codec_status decompress(codec* c, codec_window* w, bool finishing) {
    for (;;) {
        if (c->phase != codec::IN_STREAM) {
            if (w->in_size == 0) return finishing ? codec_status::done : codec_status::more;
            codec_status status = between_streams(c, w);
            if (status != codec_status::more || c->phase != codec::IN_STREAM) return status;
        }
        std::size_t in_before = w->in_size;
        std::size_t out_before = w->out_size;
        std::string message;
        engine_result result = c->engine->step(c->state, w, finishing, &message);
        if (result == engine_result::error) return fail(c, message);
        if (result == engine_result::stream_end) {
            c->phase = codec::BETWEEN_STREAMS;
            continue;
        }
        if (w->in_size != in_before || w->out_size != out_before) continue;
        if (!finishing || w->out_size == 0) return codec_status::more;
        return fail(c, "unexpected end of file");
    }
}

}  // namespace

codec* codec_open(codec_kind kind, codec_mode mode, const codec_settings& settings,
                  const char** message) {
    static std::string open_message;
    codec* c = new (std::nothrow) codec;
    if (c == nullptr) {
        open_message = std::string(codec_name(kind)) + ": cannot allocate memory";
        *message = open_message.c_str();
        return nullptr;
    }
    c->kind = kind;
    c->mode = mode;
    c->engine = entry_for(kind).engine;
    std::string why;
    c->state = c->engine->open(mode, settings, &why);
    if (c->state == nullptr) {
        open_message = std::string(codec_name(kind)) + ": " + why;
        *message = open_message.c_str();
        delete c;
        return nullptr;
    }
    return c;
}

codec_status codec_feed(codec* c, codec_window* w) {
    if (c->failed) return codec_status::failed;
    if (c->mode == codec_mode::decompress) return decompress(c, w, false);
    std::string message;
    if (c->engine->step(c->state, w, false, &message) == engine_result::error)
        return fail(c, message);
    return codec_status::more;
}

codec_status codec_finish(codec* c, codec_window* w) {
    if (c->failed) return codec_status::failed;
    if (c->mode == codec_mode::decompress) return decompress(c, w, true);
    std::string message;
    switch (c->engine->step(c->state, w, true, &message)) {
    case engine_result::error: return fail(c, message);
    case engine_result::stream_end: return codec_status::done;
    case engine_result::progress: break;
    }
    return codec_status::more;
}

const char* codec_message(const codec* c) { return c->message.c_str(); }

void codec_close(codec* c) {
    if (c == nullptr) return;
    if (c->state != nullptr) c->engine->close(c->state);
    delete c;
}

const char* codec_name(codec_kind kind) { return entry_for(kind).name; }

bool codec_for_program(const char* program, codec_kind* kind) {
    if (program == nullptr) return false;
    for (const codec_entry& entry : codec_table) {
        if (std::strcmp(program, entry.name) != 0) continue;
        *kind = entry.kind;
        return true;
    }
    return false;
}

int codec_available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

int codec_thread_count(const codec_settings& settings) {
    return settings.threads > 0 ? settings.threads : codec_available_cores();
}
