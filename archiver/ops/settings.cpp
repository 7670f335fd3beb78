/*
 * Holds the single definition of the process-wide run settings, which sparse-member creation
 * consults.
 */
#include "archiver/ops/settings.h"

archiver_settings run_settings;
