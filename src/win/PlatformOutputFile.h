// The output file of a download, held open for as long as the download owns it: opened without
// following a symbolic link in its last component, its kind learnt from the open handle, and, for
// a regular file, an exclusive advisory lock that makes a second writer of the path (in this
// process or another) fail with ORVI_FILE_LOCKED. Sizes and truncation go through the held handle.
// Owned by one download; used under that download's transfer lock (or by its destructor).
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include "orvi.h"

class PlatformOutputFile {
public:
    enum class Kind { regular, other };

    PlatformOutputFile() = default;
    ~PlatformOutputFile();
    PlatformOutputFile(const PlatformOutputFile &) = delete;
    PlatformOutputFile &operator=(const PlatformOutputFile &) = delete;

    // Opens the file at path, creating it when missing; a regular file is locked. ORVI_SUCCESS, or
    // the error (ORVI_FILE_LOCKED when another writer holds it) with message.
    orvi_error open(const std::string &path, std::string &message);
    bool isOpen() const { return _handle != INVALID_HANDLE_VALUE; }
    Kind kind() const { return _kind; }
    // The open created the file.
    bool created() const { return _created; }
    // The size of the open file; false when it cannot be read.
    bool size(uint64_t &bytes) const;
    // Cuts or extends the open regular file to length bytes.
    bool setSize(uint64_t length);
    // Releases the lock and the handle.
    void close();

private:
    HANDLE _handle = INVALID_HANDLE_VALUE;
    Kind _kind = Kind::other;
    bool _created = false;
};
