/*
 * Runs jobs on worker threads and gives their output in the order they were submitted. Jobs live
 * in a fixed ring of slots: the caller fills the slot behind the newest job, pool_submit queues
 * it, a worker runs it, and pool_give copies the oldest job's output to the window and frees its
 * slot. On top of that, pool_compress_step cuts input into equal pieces, and pool_read_step cuts a
 * stream into units, with a serial decoder for what it cannot cut. One thread must make all the
 * caller's calls, since it reads the ring's position without the lock.
 */
#include "archiver/format/codec_pool.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The state says who may touch the job: the caller in FILLING, DONE and FAILED, one worker in
// WORKING. That is why the job's bytes are used without the lock.
enum class job_state { FILLING, QUEUED, WORKING, DONE, FAILED };

struct slot {
    pool_job job;
    job_state state = job_state::FILLING;
};

}  // namespace

// The lock guards the slot states, stopping, and changes to head and in_flight once there are
// workers. An empty workers list means that jobs run on the caller's thread with own.
struct codec_pool {
    pool_work work;
    // A ring: slots[head] is the oldest in flight, `in_flight` of them from
    // there; the one after them is being filled.
    std::vector<slot> slots;
    std::size_t head = 0;
    std::size_t in_flight = 0;
    void *own = nullptr;  // the caller's worker state, without workers
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queued = PTHREAD_COND_INITIALIZER;
    pthread_cond_t finished = PTHREAD_COND_INITIALIZER;
    bool stopping = false;
    std::vector<pthread_t> workers;
};

namespace {

// With 4 slots, head 3 and 2 in flight this is slot (3 + 2) % 4 = 1. In a full ring it would be
// the head itself, still in flight, so pool_filling checks for that first.
slot &filling_slot(codec_pool *p)
{
    return p->slots[(p->head + p->in_flight) % p->slots.size()];
}

// A worker whose make failed has a null state and fails the jobs it takes, so that the caller gets
// an error instead of waiting for ever.
job_state run_job(const pool_work &work, void *worker, pool_job *job)
{
    return worker != nullptr && work.run(worker, job) ? job_state::DONE : job_state::FAILED;
}

// Needs the lock. The search starts at the head because pool_give can release nothing before that
// job is done.
slot *oldest_queued(codec_pool *p)
{
    for (std::size_t i = 0; i < p->in_flight; ++i) {
        slot &s = p->slots[(p->head + i) % p->slots.size()];
        if (s.state == job_state::QUEUED)
            return &s;
    }
    return nullptr;
}

void *pool_worker(void *argument)
{
    codec_pool *p = static_cast<codec_pool *>(argument);
    void *worker = p->work.make(p->work.context);
    pthread_mutex_lock(&p->lock);
    for (;;) {
        slot *s = oldest_queued(p);
        // Stopping counts only when nothing is queued, so jobs submitted before pool_close are
        // still run.
        if (s == nullptr && p->stopping)
            break;
        if (s == nullptr) {
            pthread_cond_wait(&p->queued, &p->lock);
            continue;
        }
        s->state = job_state::WORKING;
        pthread_mutex_unlock(&p->lock);
        job_state end = run_job(p->work, worker, &s->job);
        pthread_mutex_lock(&p->lock);
        s->state = end;
        // The caller waits for the head slot, and this may be another one; pool_give checks the
        // state again after each wake.
        pthread_cond_broadcast(&p->finished);
    }
    pthread_mutex_unlock(&p->lock);
    if (worker != nullptr)
        p->work.free(worker);
    return nullptr;
}

}  // namespace

codec_pool *pool_open(const pool_work &work, int threads, std::size_t slots)
{
    codec_pool *p = new (std::nothrow) codec_pool;
    if (p == nullptr)
        return nullptr;
    p->work = work;
    // Sized before a thread starts and not changed afterwards, since workers and callers hold
    // pointers into the vector. At least one slot is needed for the modulo.
    p->slots.resize(slots < 1 ? 1 : slots);
    if (threads <= 1) {
        p->own = work.make(work.context);
        if (p->own == nullptr) {
            pool_close(p);
            return nullptr;
        }
    }
    for (int i = 0; threads > 1 && i < threads; ++i) {
        pthread_t worker;
        // Fewer workers than asked give the same output, only later.
        if (pthread_create(&worker, nullptr, pool_worker, p) != 0)
            break;
        p->workers.push_back(worker);
    }
    // When not even one thread could be started, the pool falls back to running jobs on the
    // caller's thread.
    if (threads > 1 && p->workers.empty()) {
        p->own = work.make(work.context);
        if (p->own == nullptr) {
            pool_close(p);
            return nullptr;
        }
    }
    return p;
}

std::size_t window_give(codec_window *w, const unsigned char *from, std::size_t size)
{
    std::size_t count = size < w->out_size ? size : w->out_size;
    if (count > 0)
        std::memcpy(w->out, from, count);
    w->out += count;
    w->out_size -= count;
    return count;
}

// Gives the same job on each call until pool_submit, so a partly filled piece survives between
// steps. Null means that the ring is full and pool_give must free a slot first.
pool_job *pool_filling(codec_pool *p)
{
    if (p->in_flight == p->slots.size())
        return nullptr;
    return &filling_slot(p).job;
}

// Buffers only grow here and stay with their slot for the next job. After a failed realloc the old
// buffer still belongs to the job, and pool_close frees it.
bool pool_reserve(pool_job *job, std::size_t in, std::size_t out)
{
    if (in > job->in_capacity) {
        unsigned char *more = static_cast<unsigned char *>(std::realloc(job->in, in));
        if (more == nullptr)
            return false;
        job->in = more;
        job->in_capacity = in;
    }
    if (out > job->out_capacity) {
        unsigned char *more = static_cast<unsigned char *>(std::realloc(job->out, out));
        if (more == nullptr)
            return false;
        job->out = more;
        job->out_capacity = out;
    }
    return true;
}

void pool_submit(codec_pool *p)
{
    slot &s = filling_slot(p);
    s.job.out_size = s.job.out_given = 0;
    if (p->workers.empty()) {
        // Without workers the job is finished before this returns, so pool_give finds it DONE or
        // FAILED and has nothing to wait for.
        s.state = run_job(p->work, p->own, &s.job);
        ++p->in_flight;
        return;
    }
    pthread_mutex_lock(&p->lock);
    s.state = job_state::QUEUED;
    ++p->in_flight;
    pthread_cond_signal(&p->queued);
    pthread_mutex_unlock(&p->lock);
}

std::size_t pool_in_flight(const codec_pool *p)
{
    return p->in_flight;
}

// False means only that a job failed. True can mean a full window, an empty ring or, without wait,
// a head job still running. With wait it goes on from job to job until the window is full or the
// ring is empty.
bool pool_give(codec_pool *p, codec_window *w, bool wait)
{
    while (p->in_flight > 0 && w->out_size > 0) {
        slot &s = p->slots[p->head];
        pthread_mutex_lock(&p->lock);
        while (wait && (s.state == job_state::QUEUED || s.state == job_state::WORKING))
            pthread_cond_wait(&p->finished, &p->lock);
        job_state state = s.state;
        pthread_mutex_unlock(&p->lock);
        if (state == job_state::FAILED)
            return false;
        if (state != job_state::DONE)
            return true;
        pool_job &job = s.job;
        job.out_given += window_give(w, job.out + job.out_given, job.out_size - job.out_given);
        if (job.out_given < job.out_size)
            return true;
        // pool_compress_step appends at in_size, so a reused slot must start from 0.
        job.in_size = 0;
        // The workers look at the ring while they search for work.
        pthread_mutex_lock(&p->lock);
        s.state = job_state::FILLING;
        p->head = (p->head + 1) % p->slots.size();
        --p->in_flight;
        pthread_mutex_unlock(&p->lock);
    }
    return true;
}

void pool_close(codec_pool *p)
{
    if (p == nullptr)
        return;
    pthread_mutex_lock(&p->lock);
    // Set under the lock, so that a worker between its check and its wait cannot miss the
    // broadcast. The joins must come before the buffers are freed, as running jobs still use them.
    p->stopping = true;
    pthread_cond_broadcast(&p->queued);
    pthread_mutex_unlock(&p->lock);
    for (pthread_t worker : p->workers)
        pthread_join(worker, nullptr);
    if (p->own != nullptr)
        p->work.free(p->own);
    for (slot &s : p->slots) {
        std::free(s.job.in);
        std::free(s.job.out);
    }
    pthread_mutex_destroy(&p->lock);
    pthread_cond_destroy(&p->queued);
    pthread_cond_destroy(&p->finished);
    delete p;
}

engine_result pool_compress_step(codec_pool *pool, codec_window *w, bool finishing,
                                 std::size_t piece_size, std::size_t out_capacity,
                                 pool_compress_state *state, const char *failure,
                                 std::string *message)
{
    for (;;) {
        if (!pool_give(pool, w, false))
            break;
        pool_job *job = pool_filling(pool);
        if (job == nullptr) {
            // Every slot is taken: the oldest must be given out first.
            if (w->out_size == 0)
                return engine_result::progress;
            if (!pool_give(pool, w, true))
                break;
            continue;
        }
        if (!pool_reserve(job, piece_size, out_capacity)) {
            *message = "cannot allocate memory";
            return engine_result::error;
        }
        if (w->in_size > 0) {
            // With 1 MiB pieces, 700 KiB in the slot and 500 KiB in the window, 324 KiB complete
            // the piece and the other 176 KiB start the next one in a later round.
            std::size_t count = piece_size - job->in_size;
            if (count > w->in_size)
                count = w->in_size;
            std::memcpy(job->in + job->in_size, w->in, count);
            job->in_size += count;
            w->in += count;
            w->in_size -= count;
            if (job->in_size == piece_size) {
                state->any_piece = true;
                pool_submit(pool);
            }
            continue;
        }
        if (!finishing)
            return engine_result::progress;
        // An empty input still makes one (empty) piece.
        if (!state->last_submitted && (job->in_size > 0 || !state->any_piece)) {
            // Input that is an exact multiple of the piece size gets no empty piece at the end: 2
            // MiB in 1 MiB pieces makes two jobs, as in_size is 0 and any_piece is set.
            state->last_submitted = state->any_piece = true;
            pool_submit(pool);
            continue;
        }
        state->last_submitted = true;
        if (pool_in_flight(pool) == 0)
            return engine_result::stream_end;
        if (w->out_size == 0)
            return engine_result::progress;
        if (!pool_give(pool, w, true))
            break;
    }
    *message = failure;
    return engine_result::error;
}

// wanted is the total to have in pending, not an addition. With 20 bytes pending, 5000 wanted and
// 3000 in the window it takes all 3000 and returns false; the next call needs 1980 more.
bool pool_reader_take(pool_reader *r, codec_window *w, std::size_t wanted)
{
    if (r->pending.size() < wanted) {
        std::size_t count = wanted - r->pending.size();
        if (count > w->in_size)
            count = w->in_size;
        r->pending.insert(r->pending.end(), w->in, w->in + count);
        w->in += count;
        w->in_size -= count;
    }
    return r->pending.size() >= wanted;
}

namespace {

// The stream decoder: the pending bytes first, then the window's.
engine_result stream_unit(pool_reader *r, const pool_read_engine &e, codec_window *w,
                          std::string *message)
{
    if (r->pending_at < r->pending.size()) {
        codec_window rest{r->pending.data() + r->pending_at, r->pending.size() - r->pending_at,
                          w->out, w->out_size};
        engine_result result = e.stream(e.engine, &rest, message);
        // Of 100 pending bytes with 30 left unread, the next call starts at 70. Only the output
        // side is copied back to w, because the pending bytes left its input earlier.
        r->pending_at = r->pending.size() - rest.in_size;
        w->out = rest.out;
        w->out_size = rest.out_size;
        // Pending bytes are one unit's at most, never the start of the next.
        if (result == engine_result::stream_end && r->pending_at < r->pending.size()) {
            *message = e.corrupt;
            return engine_result::error;
        }
        if (result != engine_result::progress || r->pending_at < r->pending.size())
            return result;
    }
    return e.stream(e.engine, w, message);
}

}  // namespace

// Each round gives out what is done, then sorts the next input: a whole unit is submitted, a full
// ring or the end of the units drains the pool, and the rest goes to the stream decoder. Once
// streaming is set, it stays so until pool_reader_restart.
engine_result pool_read_step(pool_reader *r, const pool_read_engine &e, codec_window *w,
                             bool finishing, std::string *message)
{
    for (;;) {
        if (!pool_give(r->pool, w, false))
            break;
        if (r->streaming)
            return stream_unit(r, e, w, message);
        bool drain = false;
        bool to_stream = false;
        if (r->pending.empty() && w->in_size == 0) {
            if (!finishing)
                return engine_result::progress;
            // With no unit read at all this is progress and not stream_end, so an empty input does
            // not pass for a complete stream.
            if (pool_in_flight(r->pool) == 0)
                return r->any_unit ? engine_result::stream_end : engine_result::progress;
            drain = true;
        } else if (r->pending.empty() && w->in[0] != e.first) {
            // The end of this stream (padding, say), or something that is
            // no unit at all, for the stream decoder to name: after the
            // units before it.
            if (pool_in_flight(r->pool) == 0 && r->any_unit)
                return engine_result::stream_end;
            drain = pool_in_flight(r->pool) > 0;
            to_stream = !drain;
        } else {
            std::size_t output = 0;
            unit_walk walked = e.collect(e.engine, r, w, &output);
            if (walked == unit_walk::MORE) {
                // The rest of the unit is still to come, or never will.
                if (!finishing)
                    return engine_result::progress;
                to_stream = true;
            } else if (walked == unit_walk::FOREIGN) {
                to_stream = true;
            } else if (pool_filling(r->pool) == nullptr) {
                // The unit stays in pending and collect is called on it again in the next round,
                // so collect must give the same answer when it has nothing more to take.
                drain = true;
            } else {
                pool_job *job = pool_filling(r->pool);
                if (!pool_reserve(job, r->pending.size(), output)) {
                    // The stream decoder needs no room for the whole unit, so a failed allocation
                    // here is not an error.
                    to_stream = true;
                } else {
                    std::memcpy(job->in, r->pending.data(), r->pending.size());
                    job->in_size = r->pending.size();
                    // Set to the exact output size even if the buffer is larger, because
                    // inflate_member accepts a member only when it fills out_capacity completely.
                    job->out_capacity = output;
                    r->pending.clear();
                    r->any_unit = true;
                    pool_submit(r->pool);
                    continue;
                }
            }
        }
        // The stream decoder takes over only after the units before it
        // are out.
        if (to_stream && pool_in_flight(r->pool) == 0) {
            r->streaming = true;
            continue;
        }
        if (!drain && !to_stream)
            continue;
        if (w->out_size == 0)
            return engine_result::progress;
        if (!pool_give(r->pool, w, true))
            break;
    }
    *message = e.corrupt;
    return engine_result::error;
}

// The ring is left alone: pool_read_step returns stream_end only with nothing in flight. Clearing
// any_unit makes a wrong first byte in the next stream go to the stream decoder instead of ending
// it.
void pool_reader_restart(pool_reader *r)
{
    r->pending.clear();
    r->pending_at = 0;
    r->streaming = false;
    r->any_unit = false;
}
