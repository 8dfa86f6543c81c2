// A file opened for reading through the platform's file interface.
#include "PlatformFileIStream.h"

#include <boost/numeric/conversion/cast.hpp>

#include <windows.h>

PlatformFileIStream::PlatformFileIStream(const std::string &path) {
    // Full sharing lets other handles go on writing, renaming or deleting the file while it is
    // being read.
    handle = openPlatformFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        // The last error is mapped before the logging, whose own calls could change it.
        error = mapWin32FileError(GetLastError());
        logWinError("PlatformFileIStream: Failed to open file " + path);
    }
}

PlatformFileIStream::~PlatformFileIStream() {
    if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) logWinError("Error closing file handle!");
}

uint64_t PlatformFileIStream::Length() {
    if (handle == INVALID_HANDLE_VALUE) {
        // No system call has failed here, so the last error is set by hand to give logWinError
        // something to describe.
        SetLastError(ERROR_INVALID_HANDLE);
        logWinError("PlatformFileIStream::Length: Invalid Handle");
        return 0;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) {
        error = mapWin32FileError(GetLastError());
        logWinError("PlatformFileIStream::Length: Failed to get length of file");
        return 0;
    }
    return static_cast<uint64_t>(size.QuadPart);
}

bool PlatformFileIStream::ReadBlock(void *buffer, uint64_t size, uint64_t &bytesRead) {
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        logWinError("PlatformFileIStream::ReadBlock: Invalid Handle");
        return false;
    }
    // The cast throws where a plain one would cut the value: 4294967296 would become 0 and look
    // like the end of the file.
    DWORD toRead = boost::numeric_cast<DWORD>(size);
    DWORD count = 0;
    if (!ReadFile(handle, buffer, toRead, &count, nullptr)) {
        error = mapWin32FileError(GetLastError());
        logWinError("PlatformFileIStream::ReadBlock: Failed to read file");
        return false;
    }
    // Set on success alone, so callers must give bytesRead a value beforehand. It can be less than
    // size near the end of the file.
    bytesRead = count;
    return true;
}

bool PlatformFileIStream::SetPosition(uint64_t offset) {
    // An invalid handle is handled in the helper, which returns badFileHandle.
    error = PlatformFileStream::setCurrentPosition(handle, offset);
    return error == PlatformFileError::none;
}
