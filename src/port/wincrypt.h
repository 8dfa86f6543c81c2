// <wincrypt.h> of the port layer: the CryptoAPI subset of crypt.h and data protection (dpapi.h).
#pragma once

#include "crypt.h"
#include "dpapi.h"
