/*
 * Defines the settings record and the const reference others read it through.
 */
#include "archiver/base/settings.h"

#include "archiver/base/settings_writable.h"

archiver_settings writable_settings;
const archiver_settings &run_settings = writable_settings;
