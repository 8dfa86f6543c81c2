// <psapi.h> of the port layer: process memory counters (declared with the rest of processinfo.h).
#pragma once

#include "processinfo.h"
