#include "archiver/format/remote.h"

#include <cstring>

#include "archiver/ops/settings.h"

bool name_is_remote(const char* name) {
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr || colon == name) return false;
    for (const char* p = name; p < colon; ++p)
        if (*p == '/') return false;
    return true;
}

bool archive_is_remote(const char* name) {
    return !run_settings.force_local && name_is_remote(name);
}
