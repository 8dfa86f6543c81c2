// <wincrypt.h> of the port layer: the CryptoAPI subset of crypt.h.
#pragma once

#include "crypt.h"
