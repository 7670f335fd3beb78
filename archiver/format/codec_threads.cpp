// How many threads the codecs run: a module of its own, below both the
// common part and the engines that start workers.

#include <sched.h>

#include "archiver/format/codec.h"
#include "archiver/format/codec_engine.h"

int codec_available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

int codec_thread_count(const codec_settings &settings)
{
    return settings.threads > 0 ? settings.threads : codec_available_cores();
}
