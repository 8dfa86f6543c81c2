// A file opened for writing (shared read, write and delete access), with the kind of its last
// failure. Created through std::make_shared by file sinks, transfers and openOutputFile; used by
// one thread at a time; the handle is closed when the last owner lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PlatformFileError.h"
#include <windows.h>

class PlatformFileOStream {
public:
    // writeMode: 0 open always, 1 create always (truncates), 2 open existing, 3 truncate existing.
    // Any other value opens nothing and leaves error at none.
    PlatformFileOStream(const std::string &path, int writeMode);
    ~PlatformFileOStream();
    PlatformFileOStream(const PlatformFileOStream &) = delete;
    PlatformFileOStream &operator=(const PlatformFileOStream &) = delete;

    // Writes all size bytes at the current position. Throws boost::numeric::positive_overflow when
    // size does not fit 32 bits.
    bool WriteBlock(const void *data, uint64_t size);
    // Absolute seek; stores the result in error (a successful seek clears it).
    bool SetPosition(uint64_t offset);
    // Forces the written data onto the device; stores the result in error.
    bool Flush();

    HANDLE handle = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE when not open
    PlatformFileError error = PlatformFileError::none;
};

typedef std::shared_ptr<PlatformFileOStream> PlatformFileOStreamPtr;
