// The settings record itself, for those who fill it: option parsing
// (ops/options.cpp), the start-up in ops/main.cpp and the base layer's test
// reset; and unit tests, which set up each case by hand. Every other module
// reads it through run_settings (settings.h), which nothing changes after
// the checks that follow the option scan.
#pragma once

#include "archiver/base/settings.h"

extern archiver_settings writable_settings;
