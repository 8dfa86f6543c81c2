// Helpers shared by the platform file streams: opening, seeking, error mapping and the failure log.
#include <string>

#include "OrviLog.h"
#include "PlatformFileError.h"
#include "WinORVIUtils.h"
#include <windows.h>

namespace {
// Compared with UTF-8 bytes, not characters: 100 characters of three bytes each count as 300.
const size_t kMaxPathBytes = 260;
}

// A path shorter than four characters compares unequal, so it needs no length check.
bool hasLongPathPrefix(const std::string &path) { return path.compare(0, 4, "\\\\?\\") == 0; }

HANDLE openPlatformFile(const std::string &path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                        bool noFollow) {
    WideString widePath;
    if (!WinORVIUtils::wideStringfromUT8String(path, widePath)) return INVALID_HANDLE_VALUE;
    DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
    // CreateFileW refuses to recreate an existing hidden file (ERROR_ACCESS_DENIED) unless the
    // hidden attribute is passed again, so it is looked up first. A missing file has no attributes
    // and adds nothing.
    DWORD attributes = GetFileAttributesW(widePath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0)
        flags |= FILE_ATTRIBUTE_HIDDEN;
    // Makes the system open a link itself instead of its target, so that the check after the open
    // can recognise it.
    if (noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle =
        CreateFileW(widePath.c_str(), desiredAccess, shareMode, nullptr, creationDisposition, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE && noFollow) {
        // Where the link itself can be opened, it is not written through.
        BY_HANDLE_FILE_INFORMATION info;
        // Asked of the open handle, not of the path, so a path replaced after the open cannot
        // change the answer.
        if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(handle);
            // Set after CloseHandle, which could otherwise replace it; mapWin32FileError turns it
            // into symbolicLink.
            SetLastError(ERROR_CANT_RESOLVE_FILENAME);
            return INVALID_HANDLE_VALUE;
        }
    }
    // For a path of 300 bytes the system may say only that the path was not found; without this
    // change mapWin32FileError would give parentFolderMissing instead of pathTooLong.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && path.size() > kMaxPathBytes &&
        !hasLongPathPrefix(path))
        SetLastError(ERROR_BUFFER_OVERFLOW);
    return handle;
}

PlatformFileError mapWin32FileError(DWORD error) {
    switch (error) {
    case ERROR_INVALID_HANDLE: return PlatformFileError::badFileHandle;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return PlatformFileError::insufficientDiskSpace;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return PlatformFileError::fileLocked;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return PlatformFileError::invalidFileName;
    case ERROR_FILE_NOT_FOUND: return PlatformFileError::fileNotFound;
    case ERROR_PATH_NOT_FOUND: return PlatformFileError::parentFolderMissing;
    case ERROR_ACCESS_DENIED: return PlatformFileError::accessDenied;
    case ERROR_BUFFER_OVERFLOW: return PlatformFileError::pathTooLong;
    case ERROR_CANT_RESOLVE_FILENAME: return PlatformFileError::symbolicLink;
    // Takes in error 0 too, so a failure whose system error was lost still counts as a failure.
    default: return PlatformFileError::other;
    }
}

void logWinError(const std::string &message) {
    if (!orviLogEnabled(ORVI_LOG_WARN)) return;
    std::string text = WinORVIUtils::getErrorString(message, GetLastError());
    orviLog("logWinError", __FILE__, __LINE__, ORVI_LOG_WARN, "%s", text.c_str());
}

namespace PlatformFileStream {

PlatformFileError setCurrentPosition(HANDLE handle, uint64_t offset) {
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        logWinError("PlatformFileStream::setCurrentPosition: Invalid Handle");
        return PlatformFileError::badFileHandle;
    }
    LARGE_INTEGER distance;
    // An offset past the end of the file is accepted; the file grows only when something is
    // written there.
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN)) {
        // Kept before logging, which may change the last error.
        PlatformFileError error = mapWin32FileError(GetLastError());
        logWinError("PlatformFileStream::setCurrentPosition: Failed to seek");
        return error;
    }
    return PlatformFileError::none;
}

}  // namespace PlatformFileStream
