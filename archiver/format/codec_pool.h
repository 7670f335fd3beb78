#pragma once
// A pool of workers for codecs that work on independent blocks: jobs are
// filled by the codec's caller in order, run by the workers in any order,
// and their output handed back in the order they were filled.  Without
// workers a job runs on the caller's thread when submitted, with the same
// result.  At most `slots` jobs are held.

#include <cstddef>
#include <string>

#include "archiver/format/codec.h"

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
