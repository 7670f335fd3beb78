#pragma once
// The engines behind codec.h, one file each: what every engine provides to
// the common part (codec.cpp), which handles the stream boundaries, the
// padding after the last stream, and the wording of failures.

#include <string>

#include "archiver/format/codec.h"

enum class engine_result {
    progress,    // took or gave what it could; maybe nothing
    stream_end,  // decompression: one stream ended; compression: all out
    error,       // *message says what happened (without the codec's name)
};

struct codec_engine {
    // The engine's state, or null with *message.
    void *(*open)(codec_mode mode, const codec_settings &settings, std::string *message);
    // One step.  `finishing`: no input follows the window's.
    engine_result (*step)(void *state, codec_window *window, bool finishing, std::string *message);
    // Decompression: ready for the next stream after stream_end.
    bool (*restart)(void *state, std::string *message);
    void (*close)(void *state);
    // Decompression: whether a stream that begins with these bytes is
    // decoded on the engine's own workers already, so that running it
    // ahead on one more thread only adds copies.  Null: never.
    bool (*decodes_in_parallel)(const unsigned char *start, std::size_t size) = nullptr;
};

extern const codec_engine gzip_engine;
extern const codec_engine bzip2_engine;
extern const codec_engine xz_engine;
extern const codec_engine zstd_engine;
extern const codec_engine lz4_engine;

// The threads a codec setting asks for: 0 becomes the available cores.
int codec_thread_count(const codec_settings &settings);
