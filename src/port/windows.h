// <windows.h> of the port layer: the Windows base interfaces that src/win includes under this
// name (types, last error, files, synchronisation, strings, error texts, process information,
// thread pools). Includes nothing of orvi.
#pragma once

#include "WinTypes.h"
#include "errors.h"
#include "fileapi.h"
#include "processinfo.h"
#include "stringapiset.h"
#include "synchapi.h"
#include "threadpool.h"
