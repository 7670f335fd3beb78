#include "archiver/format/codec_pool.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

enum class job_state { FILLING, QUEUED, WORKING, DONE, FAILED };

struct slot {
    pool_job job;
    job_state state = job_state::FILLING;
};

}  // namespace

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

slot &filling_slot(codec_pool *p)
{
    return p->slots[(p->head + p->in_flight) % p->slots.size()];
}

job_state run_job(const pool_work &work, void *worker, pool_job *job)
{
    return worker != nullptr && work.run(worker, job) ? job_state::DONE : job_state::FAILED;
}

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
    if (threads > 1 && p->workers.empty()) {
        p->own = work.make(work.context);
        if (p->own == nullptr) {
            pool_close(p);
            return nullptr;
        }
    }
    return p;
}

pool_job *pool_filling(codec_pool *p)
{
    if (p->in_flight == p->slots.size())
        return nullptr;
    return &filling_slot(p).job;
}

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
        std::size_t count = job.out_size - job.out_given;
        if (count > w->out_size)
            count = w->out_size;
        std::memcpy(w->out, job.out + job.out_given, count);
        w->out += count;
        w->out_size -= count;
        job.out_given += count;
        if (job.out_given < job.out_size)
            return true;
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
