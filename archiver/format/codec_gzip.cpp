// gzip: libdeflate compresses, ISA-L inflates.
//
// libdeflate compresses a whole buffer at a time, about twice as fast as
// zlib at the same level, so the input is cut into blocks of a fixed size
// and each block becomes one gzip member; the members one after another are
// one valid gzip file, which every gzip reader takes in as one stream.  The
// blocks are compressed by a pool of workers, at most two blocks per worker
// in flight, and written in input order: the output depends on the block
// size and the level alone.  What it costs: the 18 bytes of a member's
// header and trailer per block, and each block starts without the previous
// 32 KiB as dictionary (about 0.3% on 1 MiB blocks).
//
// ISA-L inflates as a stream, about twice as fast as zlib.  It is loaded
// when a gzip stream is first decompressed, so that every other run starts
// without it.

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "archiver/format/codec_engine.h"

namespace {

constexpr std::size_t DEFAULT_BLOCK_SIZE = 1 << 20;
constexpr int DEFAULT_LEVEL = 6;

// --- compression ------------------------------------------------------------

enum class job_state { FILLING, QUEUED, WORKING, DONE, FAILED };

struct gzip_job {
    unsigned char* in = nullptr;     // block_size bytes
    std::size_t in_size = 0;
    unsigned char* out = nullptr;    // the bound of one block
    std::size_t out_size = 0;
    std::size_t out_given = 0;       // already handed to the caller
    job_state state = job_state::FILLING;
};

struct gzip_compressor {
    int level = DEFAULT_LEVEL;
    std::size_t block_size = DEFAULT_BLOCK_SIZE;
    std::size_t out_capacity = 0;
    // A ring: jobs[head] is the oldest in flight, `in_flight` of them from
    // there; the one after them is being filled.
    std::vector<gzip_job> jobs;
    std::size_t head = 0;
    std::size_t in_flight = 0;
    bool any_block = false;          // a block was ever submitted
    bool last_submitted = false;
    // Without workers the caller's thread compresses with this one.
    libdeflate_compressor* own = nullptr;

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;       // a job was queued
    pthread_cond_t finished = PTHREAD_COND_INITIALIZER;   // a job is done
    bool stopping = false;
    std::vector<pthread_t> workers;
};

gzip_job& filling_job(gzip_compressor* g) {
    return g->jobs[(g->head + g->in_flight) % g->jobs.size()];
}

void compress_job(libdeflate_compressor* compressor, std::size_t capacity, gzip_job* job) {
    job->out_size = libdeflate_gzip_compress(compressor, job->in, job->in_size, job->out, capacity);
    job->out_given = 0;
}

// The oldest queued job, or null.
gzip_job* next_queued(gzip_compressor* g) {
    for (std::size_t i = 0; i < g->in_flight; ++i) {
        gzip_job& job = g->jobs[(g->head + i) % g->jobs.size()];
        if (job.state == job_state::QUEUED) return &job;
    }
    return nullptr;
}

void* gzip_worker(void* argument) {
    gzip_compressor* g = static_cast<gzip_compressor*>(argument);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(g->level);
    pthread_mutex_lock(&g->lock);
    for (;;) {
        gzip_job* job = next_queued(g);
        if (job == nullptr && g->stopping) break;
        if (job == nullptr) {
            pthread_cond_wait(&g->work, &g->lock);
            continue;
        }
        job->state = job_state::WORKING;
        pthread_mutex_unlock(&g->lock);
        if (compressor != nullptr) compress_job(compressor, g->out_capacity, job);
        pthread_mutex_lock(&g->lock);
        job->state = compressor != nullptr && job->out_size != 0 ? job_state::DONE
                                                                : job_state::FAILED;
        pthread_cond_broadcast(&g->finished);
    }
    pthread_mutex_unlock(&g->lock);
    libdeflate_free_compressor(compressor);
    return nullptr;
}

void stop_workers(gzip_compressor* g) {
    pthread_mutex_lock(&g->lock);
    g->stopping = true;
    pthread_cond_broadcast(&g->work);
    pthread_mutex_unlock(&g->lock);
    for (pthread_t worker : g->workers) pthread_join(worker, nullptr);
    g->workers.clear();
}

void free_compressor(gzip_compressor* g) {
    stop_workers(g);
    for (gzip_job& job : g->jobs) {
        std::free(job.in);
        std::free(job.out);
    }
    libdeflate_free_compressor(g->own);
    pthread_mutex_destroy(&g->lock);
    pthread_cond_destroy(&g->work);
    pthread_cond_destroy(&g->finished);
    delete g;
}

void* open_compressor(const codec_settings& settings, std::string* message) {
    gzip_compressor* g = new (std::nothrow) gzip_compressor;
    if (g == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    if (settings.level != 0) g->level = settings.level;
    if (settings.block_size != 0) g->block_size = settings.block_size;
    int threads = codec_thread_count(settings);
    g->own = libdeflate_alloc_compressor(g->level);
    if (g->own == nullptr) {
        *message = g->level < 0 || g->level > 12 ? "invalid compression level"
                                                 : "cannot allocate memory";
        free_compressor(g);
        return nullptr;
    }
    g->out_capacity = libdeflate_gzip_compress_bound(g->own, g->block_size);
    // Two blocks per worker keep every worker busy while the caller takes
    // the oldest block's output.
    std::size_t slots = threads > 1 ? 2 * static_cast<std::size_t>(threads) : 1;
    g->jobs.resize(slots);
    for (gzip_job& job : g->jobs) {
        job.in = static_cast<unsigned char*>(std::malloc(g->block_size));
        job.out = static_cast<unsigned char*>(std::malloc(g->out_capacity));
        if (job.in == nullptr || job.out == nullptr) {
            *message = "cannot allocate memory";
            free_compressor(g);
            return nullptr;
        }
    }
    for (int i = 0; threads > 1 && i < threads; ++i) {
        pthread_t worker;
        // Fewer workers than asked make the same bytes, only later.
        if (pthread_create(&worker, nullptr, gzip_worker, g) != 0) break;
        g->workers.push_back(worker);
    }
    return g;
}

// Hands the filled block to a worker, or compresses it here.
void submit(gzip_compressor* g) {
    gzip_job& job = filling_job(g);
    g->any_block = true;
    if (g->workers.empty()) {
        compress_job(g->own, g->out_capacity, &job);
        job.state = job.out_size != 0 ? job_state::DONE : job_state::FAILED;
        ++g->in_flight;
        return;
    }
    pthread_mutex_lock(&g->lock);
    job.state = job_state::QUEUED;
    ++g->in_flight;
    pthread_cond_signal(&g->work);
    pthread_mutex_unlock(&g->lock);
}

// Gives the output of the oldest blocks, in order, as far as the window
// and the workers allow; `wait`: waits for the oldest block to be done.
// False when a block failed.
bool give_output(gzip_compressor* g, codec_window* w, bool wait) {
    while (g->in_flight > 0 && w->out_size > 0) {
        gzip_job& job = g->jobs[g->head];
        pthread_mutex_lock(&g->lock);
        while (wait && (job.state == job_state::QUEUED || job.state == job_state::WORKING))
            pthread_cond_wait(&g->finished, &g->lock);
        job_state state = job.state;
        pthread_mutex_unlock(&g->lock);
        if (state == job_state::FAILED) return false;
        if (state != job_state::DONE) return true;
        std::size_t count = job.out_size - job.out_given;
        if (count > w->out_size) count = w->out_size;
        std::memcpy(w->out, job.out + job.out_given, count);
        w->out += count;
        w->out_size -= count;
        job.out_given += count;
        if (job.out_given < job.out_size) return true;
        job.state = job_state::FILLING;
        job.in_size = 0;
        g->head = (g->head + 1) % g->jobs.size();
        --g->in_flight;
    }
    return true;
}

engine_result compress_step(gzip_compressor* g, codec_window* w, bool finishing,
                            std::string* message) {
    for (;;) {
        if (!give_output(g, w, false)) break;
        if (g->in_flight == g->jobs.size()) {
            // Every slot is taken: the oldest must be given out first.
            if (w->out_size == 0) return engine_result::progress;
            if (!give_output(g, w, true)) break;
            continue;
        }
        gzip_job& job = filling_job(g);
        if (w->in_size > 0) {
            std::size_t count = g->block_size - job.in_size;
            if (count > w->in_size) count = w->in_size;
            std::memcpy(job.in + job.in_size, w->in, count);
            job.in_size += count;
            w->in += count;
            w->in_size -= count;
            if (job.in_size == g->block_size) submit(g);
            continue;
        }
        if (!finishing) return engine_result::progress;
        // An empty input still makes one (empty) member.
        if (!g->last_submitted && (job.in_size > 0 || !g->any_block)) {
            g->last_submitted = true;
            submit(g);
            continue;
        }
        g->last_submitted = true;
        if (g->in_flight == 0) return engine_result::stream_end;
        if (w->out_size == 0) return engine_result::progress;
        if (!give_output(g, w, true)) break;
    }
    *message = "cannot compress a block";
    return engine_result::error;
}

// --- decompression ----------------------------------------------------------

struct gzip_decompressor {
    inflate_state state;
};

struct inflate_library {
    void (*init)(inflate_state*) = nullptr;
    int (*inflate)(inflate_state*) = nullptr;
};

// The library's two entries, or null when it cannot be loaded.
const inflate_library* inflate_entries() {
    static const inflate_library entries = [] {
        inflate_library found;
        void* library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return found;
        found.init = reinterpret_cast<void (*)(inflate_state*)>(dlsym(library, "isal_inflate_init"));
        found.inflate = reinterpret_cast<int (*)(inflate_state*)>(dlsym(library, "isal_inflate"));
        return found;
    }();
    return entries.init != nullptr && entries.inflate != nullptr ? &entries : nullptr;
}

void start_inflate(gzip_decompressor* d) {
    inflate_entries()->init(&d->state);
    d->state.crc_flag = ISAL_GZIP;
}

const char* inflate_failure(int code) {
    switch (code) {
    case ISAL_INVALID_WRAPPER: return "not in gzip format";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "invalid compressed data--crc error";
    default: return "invalid compressed data--format violated";
    }
}

engine_result decompress_step(gzip_decompressor* d, codec_window* w, std::string* message) {
    inflate_state& s = d->state;
    std::size_t in_size = w->in_size > UINT_MAX ? UINT_MAX : w->in_size;
    std::size_t out_size = w->out_size > UINT_MAX ? UINT_MAX : w->out_size;
    s.next_in = const_cast<unsigned char*>(w->in);
    s.avail_in = static_cast<std::uint32_t>(in_size);
    s.next_out = w->out;
    s.avail_out = static_cast<std::uint32_t>(out_size);
    int code = inflate_entries()->inflate(&s);
    std::size_t taken = in_size - s.avail_in;
    std::size_t given = out_size - s.avail_out;
    w->in += taken;
    w->in_size -= taken;
    w->out += given;
    w->out_size -= given;
    if (code < 0) {
        *message = inflate_failure(code);
        return engine_result::error;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) return engine_result::stream_end;
    return engine_result::progress;
}

// --- the engine ---------------------------------------------------------------

struct gzip_state {
    gzip_compressor* compressor = nullptr;
    gzip_decompressor* decompressor = nullptr;
};

void* gzip_open(codec_mode mode, const codec_settings& settings, std::string* message) {
    gzip_state* state = new (std::nothrow) gzip_state;
    if (state == nullptr) {
        *message = "cannot allocate memory";
        return nullptr;
    }
    if (mode == codec_mode::compress) {
        state->compressor = static_cast<gzip_compressor*>(open_compressor(settings, message));
        if (state->compressor != nullptr) return state;
    } else if (inflate_entries() == nullptr) {
        *message = "cannot load the inflate library (libisal.so.2)";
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

engine_result gzip_step(void* state, codec_window* w, bool finishing, std::string* message) {
    gzip_state* g = static_cast<gzip_state*>(state);
    if (g->compressor != nullptr) return compress_step(g->compressor, w, finishing, message);
    return decompress_step(g->decompressor, w, message);
}

bool gzip_restart(void* state, std::string*) {
    start_inflate(static_cast<gzip_state*>(state)->decompressor);
    return true;
}

void gzip_close(void* state) {
    gzip_state* g = static_cast<gzip_state*>(state);
    if (g->compressor != nullptr) free_compressor(g->compressor);
    delete g->decompressor;
    delete g;
}

}  // namespace

const codec_engine gzip_engine = {gzip_open, gzip_step, gzip_restart, gzip_close};
