// Normalisation of the host's creation settings into a complete, valid record.
#pragma once

#include "orvi.h"

// The defaults of every word.
orvi_config defaultConfig();

// A complete copy of client (NULL: the defaults) with every word settled by its rule.
// A non-empty dataFolder is copied into a new[] array that the caller owns and frees
// with freeConfigDataFolder; throws std::bad_alloc when that copy cannot be made.
orvi_config normaliseConfig(const orvi_config *client);
void freeConfigDataFolder(orvi_config &config);
