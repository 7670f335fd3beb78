// Short human-readable byte counts ("118M"), as the --totals line shows them.
#pragma once

#include <cstdint>

// Room human_size needs in its buffer.
constexpr int HUMAN_SIZE_BUFFER = 33;

// Writes count with at most three significant figures and a power-of-1024
// suffix (k M G T P E Z Y), rounded half to even, into buffer (at least
// HUMAN_SIZE_BUFFER bytes). Counts below 1024 are written in full, without
// suffix. Returns a pointer to the text's first character inside buffer.
char *human_size(std::uint64_t count, char *buffer);
