#pragma once
// A pool of workers for codecs that work on independent blocks: jobs are
// filled by the codec's caller in order, run by the workers in any order,
// and their output handed back in the order they were filled.  Without
// workers a job runs on the caller's thread when submitted, with the same
// result.  At most `slots` jobs are held.

#include <cstddef>
#include <string>
#include <vector>

#include "archiver/format/codec.h"
#include "archiver/format/codec_engine.h"

// Copies to the window's output as much of `size` bytes at `from` as it
// has room for; the count copied.
std::size_t window_give(codec_window *window, const unsigned char *from, std::size_t size);

struct pool_job {
    unsigned char *in = nullptr;
    std::size_t in_size = 0;
    std::size_t in_capacity = 0;
    unsigned char *out = nullptr;
    std::size_t out_size = 0;  // set by the work
    std::size_t out_capacity = 0;
    std::size_t out_given = 0;  // of out_size, handed to the caller
};

struct pool_work {
    // One worker's own state (a compressor, say), or null when it cannot
    // be made; its job then fails.
    void *(*make)(void *context) = nullptr;
    void (*free)(void *worker) = nullptr;
    // Runs one job: fills out and out_size from in.  False: it failed.
    bool (*run)(void *worker, pool_job *job) = nullptr;
    void *context = nullptr;
};

struct codec_pool;

// A pool with `threads` workers (none for 1) and `slots` jobs.  Null when
// memory or the first worker state cannot be had.
codec_pool *pool_open(const pool_work &work, int threads, std::size_t slots);

// The job to fill next (emptied), or null while every slot is in flight.
pool_job *pool_filling(codec_pool *pool);

// Makes room in the job being filled for `in` and `out` bytes; false
// without memory.
bool pool_reserve(pool_job *job, std::size_t in, std::size_t out);

// Hands the job being filled to the workers.
void pool_submit(codec_pool *pool);

// Jobs submitted whose output is not all given yet.
std::size_t pool_in_flight(const codec_pool *pool);

// Gives the output of the oldest jobs, in order, as far as the window
// takes it; `wait`: waits for the oldest job when it is not done.  False
// when a job failed.
bool pool_give(codec_pool *pool, codec_window *window, bool wait);

void pool_close(codec_pool *pool);

// Where a compressing pool stands between steps.
struct pool_compress_state {
    bool any_piece = false;  // a piece was ever submitted
    bool last_submitted = false;
};

// One step of compressing through the pool: cuts the input into pieces of
// `piece_size` bytes (the last may be shorter; an empty input still makes
// one empty piece), each with `out_capacity` bytes of room for its output,
// and gives out the output in order.  `failure` is the message when a
// piece cannot be compressed.
engine_result pool_compress_step(codec_pool *pool, codec_window *window, bool finishing,
                                 std::size_t piece_size, std::size_t out_capacity,
                                 pool_compress_state *state, const char *failure,
                                 std::string *message);

// Decompressing through the pool: the input is cut into whole units (gzip
// members, zstd frames) that the workers decode, their output given in
// order.  A unit the workers cannot take, and everything after it up to
// the end of the stream, goes to the engine's stream decoder on this
// thread once the units before it are out.
struct pool_reader {
    codec_pool *pool = nullptr;
    std::vector<unsigned char> pending;  // the unit being collected
    std::size_t pending_at = 0;          // streaming: of pending, fed already
    bool streaming = false;
    bool any_unit = false;
};

enum class unit_walk {
    MORE,     // the unit is not whole yet
    FOREIGN,  // not one for the workers: the stream decoder takes it
    WHOLE,    // pending holds it all
};

struct pool_read_engine {
    void *engine = nullptr;
    unsigned char first = 0;  // the first byte of every unit
    // Moves window input to reader->pending and says where the unit
    // stands; with WHOLE, *output is the size it decodes to.
    unit_walk (*collect)(void *engine, pool_reader *reader, codec_window *window,
                         std::size_t *output) = nullptr;
    // The stream decoder's step.
    engine_result (*stream)(void *engine, codec_window *window, std::string *message) = nullptr;
    const char *corrupt = nullptr;  // the message for data that is wrong
};

// Moves window input to the pending unit until it holds `wanted` bytes;
// false while it holds fewer.
bool pool_reader_take(pool_reader *reader, codec_window *window, std::size_t wanted);

// One step of decompressing through the pool.
engine_result pool_read_step(pool_reader *reader, const pool_read_engine &engine,
                             codec_window *window, bool finishing, std::string *message);

// Ready for the next stream (the engine resets its stream decoder).
void pool_reader_restart(pool_reader *reader);
