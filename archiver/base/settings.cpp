/*
 * Defines the process-wide settings record, which starts out with its defaults.
 */
#include "archiver/base/settings.h"

archiver_settings run_settings;
