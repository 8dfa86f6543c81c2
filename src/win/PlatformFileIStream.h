// A file opened for reading (shared read, write and delete access, existing files only), with the
// kind of its last failure. Created through std::make_shared by file sources, the file MD5 and
// transfers; used by one thread at a time; the handle is closed when the last owner lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PlatformFileError.h"
#include <windows.h>

class PlatformFileIStream {
public:
    explicit PlatformFileIStream(const std::string &path);
    ~PlatformFileIStream();
    PlatformFileIStream(const PlatformFileIStream &) = delete;
    PlatformFileIStream &operator=(const PlatformFileIStream &) = delete;

    // The file size in bytes; 0 on failure.
    uint64_t Length();
    // One read of up to size bytes at the current position; bytesRead is 0 at the end of the file.
    // Throws boost::numeric::positive_overflow when size does not fit 32 bits.
    bool ReadBlock(void *buffer, uint64_t size, uint64_t &bytesRead);
    // Absolute seek; stores the result in error (a successful seek clears it).
    bool SetPosition(uint64_t offset);

    HANDLE handle = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE when not open
    PlatformFileError error = PlatformFileError::none;
};

typedef std::shared_ptr<PlatformFileIStream> PlatformFileIStreamPtr;
