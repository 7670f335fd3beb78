#include "archiver/format/codec.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archiver/format/codec_engine.h"
#include "archiver/format/codec_pool.h"

namespace {
struct decompress_ahead;
}

struct codec {
    codec_kind kind = codec_kind::gzip;
    codec_mode mode = codec_mode::compress;
    const codec_engine *engine = nullptr;
    void *state = nullptr;
    // Decompression: inside a stream, right after one, or in the zeros
    // that complete the last.
    enum { IN_STREAM, BETWEEN_STREAMS, IN_PADDING } phase = IN_STREAM;
    bool failed = false;
    std::string message;
    // Decompression on a thread of its own, ahead of the caller; null: on
    // the caller's.
    decompress_ahead *ahead = nullptr;
    // The first input decides whether it starts (see start_ahead_for).
    bool ahead_undecided = false;
};

namespace {

struct codec_entry {
    codec_kind kind;
    const char *name;
    const codec_engine *engine;
};

const codec_entry codec_table[] = {
    {codec_kind::gzip, "gzip", &gzip_engine}, {codec_kind::bzip2, "bzip2", &bzip2_engine},
    {codec_kind::xz, "xz", &xz_engine},       {codec_kind::zstd, "zstd", &zstd_engine},
    {codec_kind::lz4, "lz4", &lz4_engine},
};

const codec_entry &entry_for(codec_kind kind)
{
    for (const codec_entry &entry : codec_table)
        if (entry.kind == kind)
            return entry;
    return codec_table[0];
}

codec_status fail(codec *c, const std::string &what)
{
    c->failed = true;
    c->message = std::string(codec_name(c->kind)) + ": " + what;
    return codec_status::failed;
}

// Whether a byte can begin another stream of the kind: its signature's
// first byte, or for zstd and lz4 a skippable frame's.
bool may_begin_stream(codec_kind kind, unsigned char byte)
{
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
codec_status between_streams(codec *c, codec_window *w)
{
    if (c->phase == codec::IN_PADDING || w->in[0] == 0) {
        c->phase = codec::IN_PADDING;
        for (std::size_t i = 0; i < w->in_size; ++i)
            if (w->in[i] != 0)
                return fail(c, "trailing garbage after the compressed data");
        w->in += w->in_size;
        w->in_size = 0;
        return codec_status::more;
    }
    if (!may_begin_stream(c->kind, w->in[0]))
        return fail(c, "trailing garbage after the compressed data");
    std::string message;
    if (!c->engine->restart(c->state, &message))
        return fail(c, message);
    c->phase = codec::IN_STREAM;
    return codec_status::more;
}

// Decompression until the windows allow no more.  `finishing`: an input
// that stops inside a stream is cut short.
codec_status decompress(codec *c, codec_window *w, bool finishing)
{
    for (;;) {
        if (c->phase != codec::IN_STREAM) {
            if (w->in_size == 0)
                return finishing ? codec_status::done : codec_status::more;
            codec_status status = between_streams(c, w);
            if (status != codec_status::more || c->phase != codec::IN_STREAM)
                return status;
        }
        std::size_t in_before = w->in_size;
        std::size_t out_before = w->out_size;
        std::string message;
        engine_result result = c->engine->step(c->state, w, finishing, &message);
        if (result == engine_result::error)
            return fail(c, message);
        if (result == engine_result::stream_end) {
            c->phase = codec::BETWEEN_STREAMS;
            continue;
        }
        if (w->in_size != in_before || w->out_size != out_before)
            continue;
        if (!finishing || w->out_size == 0)
            return codec_status::more;
        return fail(c, "unexpected end of file");
    }
}

// --- decompressing ahead --------------------------------------------------------
//
// With more than one core, a decompressor runs on a thread of its own: the
// caller's input goes into a ring of chunks, the worker decompresses them
// into a ring of output chunks, and the caller takes the output from there.
// While the caller works on what it took (writing files, say), the worker
// decompresses the next chunks.  At most AHEAD_IN + AHEAD_OUT chunks of
// AHEAD_CHUNK bytes are held.

constexpr std::size_t AHEAD_CHUNK = 1 << 20;
constexpr std::size_t AHEAD_IN = 4;
constexpr std::size_t AHEAD_OUT = 8;

struct ahead_chunk {
    unsigned char *data = nullptr;
    std::size_t size = 0;  // bytes held
    std::size_t used = 0;  // of them, already taken
};

struct chunk_ring {
    std::vector<ahead_chunk> chunks;
    std::size_t head = 0;   // the oldest published chunk
    std::size_t count = 0;  // published chunks from there
    ahead_chunk &oldest()
    {
        return chunks[head];
    }
    ahead_chunk &next_free()
    {
        return chunks[(head + count) % chunks.size()];
    }
    bool full() const
    {
        return count == chunks.size();
    }
    void publish()
    {
        ++count;
    }
    void retire()
    {
        chunks[head].size = chunks[head].used = 0;
        head = (head + 1) % chunks.size();
        --count;
    }
};

struct decompress_ahead {
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    chunk_ring in;
    chunk_ring out;
    bool input_ended = false;  // the caller gave its last input
    bool worker_done = false;  // `result` holds the end
    codec_status result = codec_status::more;
    bool stopping = false;
    bool started = false;
};

bool allocate_ring(chunk_ring *ring, std::size_t count)
{
    ring->chunks.resize(count);
    for (ahead_chunk &chunk : ring->chunks) {
        chunk.data = static_cast<unsigned char *>(std::malloc(AHEAD_CHUNK));
        if (chunk.data == nullptr)
            return false;
    }
    return true;
}

void free_ring(chunk_ring *ring)
{
    for (ahead_chunk &chunk : ring->chunks)
        std::free(chunk.data);
}

void *decompress_worker(void *argument)
{
    codec *c = static_cast<codec *>(argument);
    decompress_ahead *a = c->ahead;
    pthread_mutex_lock(&a->lock);
    for (;;) {
        while (!a->stopping && (a->out.full() || (a->in.count == 0 && !a->input_ended)))
            pthread_cond_wait(&a->changed, &a->lock);
        if (a->stopping)
            break;
        bool have_input = a->in.count > 0;
        bool finishing = a->input_ended && a->in.count <= 1;
        ahead_chunk *input = have_input ? &a->in.oldest() : nullptr;
        ahead_chunk &output = a->out.next_free();
        pthread_mutex_unlock(&a->lock);

        codec_window w;
        if (input != nullptr) {
            w.in = input->data + input->used;
            w.in_size = input->size - input->used;
        }
        w.out = output.data + output.size;
        w.out_size = AHEAD_CHUNK - output.size;
        codec_status status = decompress(c, &w, finishing);

        pthread_mutex_lock(&a->lock);
        if (input != nullptr) {
            input->used = input->size - w.in_size;
            if (input->used == input->size)
                a->in.retire();
        }
        output.size = AHEAD_CHUNK - w.out_size;
        bool starved = a->in.count == 0 && !a->input_ended;
        if (status != codec_status::more) {
            a->worker_done = true;
            a->result = status;
        }
        // Output waits for a full chunk unless nothing more is coming soon.
        if (output.size > 0 && (output.size == AHEAD_CHUNK || starved || a->worker_done))
            a->out.publish();
        pthread_cond_broadcast(&a->changed);
        if (a->worker_done)
            break;
    }
    pthread_mutex_unlock(&a->lock);
    return nullptr;
}

// Takes the caller's input and gives it output, waiting only when neither
// is possible yet.
codec_status exchange_ahead(codec *c, codec_window *w, bool finishing)
{
    decompress_ahead *a = c->ahead;
    pthread_mutex_lock(&a->lock);
    codec_status status = codec_status::more;
    for (;;) {
        bool progress = false;
        while (a->out.count > 0 && w->out_size > 0) {
            ahead_chunk &chunk = a->out.oldest();
            chunk.used += window_give(w, chunk.data + chunk.used, chunk.size - chunk.used);
            if (chunk.used == chunk.size)
                a->out.retire();
            progress = true;
        }
        while (w->in_size > 0 && !a->in.full() && !a->worker_done) {
            ahead_chunk &chunk = a->in.next_free();
            std::size_t count = w->in_size < AHEAD_CHUNK ? w->in_size : AHEAD_CHUNK;
            std::memcpy(chunk.data, w->in, count);
            chunk.size = count;
            chunk.used = 0;
            w->in += count;
            w->in_size -= count;
            a->in.publish();
            progress = true;
        }
        if (finishing && w->in_size == 0 && !a->input_ended) {
            a->input_ended = true;
            progress = true;
        }
        if (progress)
            pthread_cond_broadcast(&a->changed);
        if (a->worker_done && a->out.count == 0) {
            status = a->result;
            break;
        }
        if (progress || w->out_size == 0)
            break;
        // A failed worker takes no more input: its end comes above.
        pthread_cond_wait(&a->changed, &a->lock);
    }
    pthread_mutex_unlock(&a->lock);
    return status;
}

void stop_ahead(codec *c)
{
    decompress_ahead *a = c->ahead;
    if (a->started) {
        pthread_mutex_lock(&a->lock);
        a->stopping = true;
        pthread_cond_broadcast(&a->changed);
        pthread_mutex_unlock(&a->lock);
        pthread_join(a->thread, nullptr);
    }
    free_ring(&a->in);
    free_ring(&a->out);
    pthread_mutex_destroy(&a->lock);
    pthread_cond_destroy(&a->changed);
    delete a;
    c->ahead = nullptr;
}

// Starts the worker; without memory or a thread the caller's thread
// decompresses, with the same result.
void start_ahead(codec *c)
{
    c->ahead = new (std::nothrow) decompress_ahead;
    if (c->ahead == nullptr)
        return;
    decompress_ahead *a = c->ahead;
    if (!allocate_ring(&a->in, AHEAD_IN) || !allocate_ring(&a->out, AHEAD_OUT) ||
        pthread_create(&a->thread, nullptr, decompress_worker, c) != 0) {
        stop_ahead(c);
        return;
    }
    a->started = true;
}

// Once the first bytes are there: decompression runs ahead on a thread of
// its own unless the engine's workers decode this stream already.  The
// thread starts with every signal blocked, as the engines' workers do.
void start_ahead_for(codec *c, const codec_window *w, bool finishing)
{
    const std::size_t enough = 64;
    if (w->in_size < enough && !finishing)
        return;
    c->ahead_undecided = false;
    if (c->engine->decodes_in_parallel != nullptr &&
        c->engine->decodes_in_parallel(w->in, w->in_size))
        return;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    start_ahead(c);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

codec *codec_open(codec_kind kind, codec_mode mode, const codec_settings &settings,
                  const char **message)
{
    static std::string open_message;
    codec *c = new (std::nothrow) codec;
    if (c == nullptr) {
        open_message = std::string(codec_name(kind)) + ": cannot allocate memory";
        *message = open_message.c_str();
        return nullptr;
    }
    c->kind = kind;
    c->mode = mode;
    c->engine = entry_for(kind).engine;
    // The workers are started here, with every signal blocked, which they
    // keep: a signal goes to the archiver's own thread, whose handlers and
    // held signals are written for it alone.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::string why;
    c->state = c->engine->open(mode, settings, &why);
    bool ahead = c->state != nullptr && mode == codec_mode::decompress &&
                 codec_thread_count(settings) > 1;
    if (ahead && c->engine->decodes_in_parallel == nullptr)
        start_ahead(c);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    c->ahead_undecided = ahead && c->engine->decodes_in_parallel != nullptr;
    if (c->state == nullptr) {
        open_message = std::string(codec_name(kind)) + ": " + why;
        *message = open_message.c_str();
        delete c;
        return nullptr;
    }
    return c;
}

codec_status codec_feed(codec *c, codec_window *w)
{
    if (c->ahead_undecided && !c->failed)
        start_ahead_for(c, w, false);
    if (c->ahead != nullptr)
        return exchange_ahead(c, w, false);
    if (c->failed)
        return codec_status::failed;
    if (c->mode == codec_mode::decompress)
        return decompress(c, w, false);
    std::string message;
    if (c->engine->step(c->state, w, false, &message) == engine_result::error)
        return fail(c, message);
    return codec_status::more;
}

codec_status codec_finish(codec *c, codec_window *w)
{
    if (c->ahead_undecided && !c->failed)
        start_ahead_for(c, w, true);
    if (c->ahead != nullptr)
        return exchange_ahead(c, w, true);
    if (c->failed)
        return codec_status::failed;
    if (c->mode == codec_mode::decompress)
        return decompress(c, w, true);
    std::string message;
    switch (c->engine->step(c->state, w, true, &message)) {
    case engine_result::error: return fail(c, message);
    case engine_result::stream_end: return codec_status::done;
    case engine_result::progress: break;
    }
    return codec_status::more;
}

const char *codec_message(const codec *c)
{
    return c->message.c_str();
}

void codec_close(codec *c)
{
    if (c == nullptr)
        return;
    if (c->ahead != nullptr)
        stop_ahead(c);
    if (c->state != nullptr)
        c->engine->close(c->state);
    delete c;
}

const char *codec_name(codec_kind kind)
{
    return entry_for(kind).name;
}

bool codec_for_program(const char *program, codec_kind *kind)
{
    if (program == nullptr)
        return false;
    for (const codec_entry &entry : codec_table) {
        if (std::strcmp(program, entry.name) != 0)
            continue;
        *kind = entry.kind;
        return true;
    }
    return false;
}
