// The process-wide log shared by every engine: daily files in the first engine's data folder,
// or the host's logging callback. Callable from any thread; the log lock is always taken last.
#pragma once

#include <cstdarg>
#include <string>

#include "orvi.h"

#if defined(__GNUC__)
#define ORVI_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ORVI_PRINTF(fmt, args)
#endif

// Writes one line; callers test orviLogEnabled first. format is always a literal of the caller.
void orviLog(const char *function, const char *file, int line, int level, const char *format, ...)
    ORVI_PRINTF(5, 6);
void orviLogV(const char *function, const char *file, int line, int level, const char *format, va_list args);
bool orviLogEnabled(int level);
const char *logLevelName(int level);
std::string formatLogMessage(const char *format, va_list args);

// Engines count themselves in with their data folder and out when destroyed;
// orviReleaseLog returns true for the last user.
void orviInitLog(const char *folder);
bool orviReleaseLog();

// Reads "key=value" option lines; see OrviLog.cpp.
bool parseLogOptionLine(const std::string &line, const char *key, int *out);
void readLogOptions(const std::string &folder, int *level, int *retain);

// Test seam: the local wall clock the log stamps lines and names files with (NULL restores it).
struct OrviLogClock {
    // Seconds since 1970 and milliseconds within the second.
    virtual void now(long long *seconds, unsigned *millis) = 0;
    virtual ~OrviLogClock() = default;
};
void orviSetLogClockForTest(OrviLogClock *clock);
// Test seam: forget the whole log state as if the library had been loaded afresh.
void orviResetLogForTest();

// Tests the level, then logs with the calling function's name and source position.
#define ORVI_LOG(level, function, ...)                                                   \
    do {                                                                                 \
        if (orviLogEnabled(level)) orviLog(function, __FILE__, __LINE__, level, __VA_ARGS__); \
    } while (0)
