// A file opened for writing through the platform's file interface.
#include "PlatformFileOStream.h"

#include <boost/numeric/conversion/cast.hpp>

#include "OrviLog.h"
#include <windows.h>

namespace {
// The download's PlatformOutputFile holds the same path open for writing, and several streams may
// be open at once; a narrower share mode would make these opens fail with a sharing violation.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

PlatformFileOStream::PlatformFileOStream(const std::string &path, int writeMode) {
    DWORD disposition;
    switch (writeMode) {
    case 0: disposition = OPEN_ALWAYS; break;
    case 1: disposition = CREATE_ALWAYS; break;
    case 2: disposition = OPEN_EXISTING; break;
    case 3: disposition = TRUNCATE_EXISTING; break;
    default:
        ORVI_LOG(ORVI_LOG_ERROR, "PlatformFileOStream::PlatformFileOStream",
                 "PlatformFileOStream: bad input: writeMode: %d, shareMode: %d", writeMode, 5);
        // Leaves before disposition, still unset, could be used; the handle stays
        // INVALID_HANDLE_VALUE.
        return;
    }
    // An output is never written through a symbolic link.
    handle = openPlatformFile(path, GENERIC_WRITE, kShareAll, disposition, true);
    if (handle == INVALID_HANDLE_VALUE) {
        // Mapped before logging, since the log's own calls may replace the thread's last error.
        error = mapWin32FileError(GetLastError());
        logWinError("PlatformFileOStream: failed to open " + path);
    }
}

PlatformFileOStream::~PlatformFileOStream() {
    if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) logWinError("Error closing file handle!");
}

bool PlatformFileOStream::WriteBlock(const void *data, uint64_t size) {
    if (handle == INVALID_HANDLE_VALUE) {
        // Gives the log line below a definite system error, as no system call has failed here.
        SetLastError(ERROR_INVALID_HANDLE);
        logWinError("PlatformFileOStream::WriteBlock: InvalidHandle");
        return false;
    }
    // A plain cast would turn 4294967296 into 0 and report success with nothing written.
    DWORD toWrite = boost::numeric_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, toWrite, &written, nullptr)) {
        error = mapWin32FileError(GetLastError());
        logWinError("PlatformFileOStream::WriteBlock: Failed to write to file");
        return false;
    }
    return true;
}

bool PlatformFileOStream::Flush() {
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
        error = handle == INVALID_HANDLE_VALUE ? PlatformFileError::badFileHandle : mapWin32FileError(GetLastError());
        return false;
    }
    return true;
}

bool PlatformFileOStream::SetPosition(uint64_t offset) {
    // Needs no check for a closed stream: the helper answers badFileHandle for an invalid handle.
    error = PlatformFileStream::setCurrentPosition(handle, offset);
    return error == PlatformFileError::none;
}
