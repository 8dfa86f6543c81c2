// The kind of the last failure of a platform file stream, and the free helpers shared by the
// input and output streams (open, seek, error mapping, failure logging). Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

enum class PlatformFileError : int {
    none = 0,                   // no failure (after construction and after a successful seek)
    badFileHandle = 1,          // invalid handle
    insufficientDiskSpace = 2,  // the disk is full
    fileLocked = 3,             // sharing or lock violation
    invalidFileName = 4,        // bad file or path name
    fileNotFound = 5,           // the file does not exist
    parentFolderMissing = 6,    // a folder of the path does not exist
    accessDenied = 7,           // access denied (also a folder opened as a file)
    pathTooLong = 8,            // the path is too long
    other = 9,                  // any other system error
    symbolicLink = 10,          // the last component is a symbolic link that was not to be followed
};

// Opens or creates a file by its UTF-8 path; INVALID_HANDLE_VALUE on failure with the last error
// set. A missing folder on a path of more than 260 UTF-8 bytes without the "\\?\" prefix is
// reported as ERROR_BUFFER_OVERFLOW (pathTooLong).
// With noFollow, a symbolic link in the last component is refused (ERROR_CANT_RESOLVE_FILENAME)
// rather than followed.
HANDLE openPlatformFile(const std::string &path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                        bool noFollow = false);
// True when the path begins with the four characters "\\?\".
bool hasLongPathPrefix(const std::string &path);
// Never gives PlatformFileError::none.
PlatformFileError mapWin32FileError(DWORD error);
// Writes message combined with the thread's last system error at WARN; message is never a format.
void logWinError(const std::string &message);

namespace PlatformFileStream {
// Absolute seek from the start of the file.
PlatformFileError setCurrentPosition(HANDLE handle, uint64_t offset);
}  // namespace PlatformFileStream
