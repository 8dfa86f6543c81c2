// A download's output file held open and locked through the platform's file interface.
#include "PlatformOutputFile.h"

#include "OrviLog.h"
#include "PlatformFileError.h"
#include "WinORVIUtils.h"

namespace {

// Sharing is wide open because the download's own streams open the same file; keeping a second
// download out is the lock's task.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The lock covers one byte at the largest offset a download can reach (2^63 - 1), which no
// download writes: on Windows a locked range also refuses other handles' writes, and the
// download writes through handles of its own.
const DWORD kLockOffsetLow = 0xFFFFFFFFu;
const DWORD kLockOffsetHigh = 0x7FFFFFFFu;

// Used for both locking and unlocking, because UnlockFileEx must name exactly the range that was
// locked. Windows allows a lock beyond the end of the file.
OVERLAPPED lockPlace() {
    OVERLAPPED place = {};
    place.Offset = kLockOffsetLow;
    place.OffsetHigh = kLockOffsetHigh;
    return place;
}

// Goes through the same error kinds as the streams, then to the public code; message is replaced,
// not extended.
orvi_error fileError(const std::string &path, DWORD systemError, std::string &message) {
    std::string reason;
    const orvi_error code = WinORVIUtils::mapFileError(mapWin32FileError(systemError), ORVI_INVALID_OUTPUT_FILE, reason);
    message = "Unable to create file: " + path + " Reason: " + reason;
    return code;
}

}  // namespace

PlatformOutputFile::~PlatformOutputFile() { close(); }

orvi_error PlatformOutputFile::open(const std::string &path, std::string &message) {
    close();
    _created = false;
    // CREATE_NEW comes first so that the system itself decides, in one step, whether this call
    // made the file; a separate test for existence could be outdated by the time of the open.
    HANDLE handle = openPlatformFile(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW, true);
    if (handle != INVALID_HANDLE_VALUE) {
        _created = true;
    } else if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
        handle = openPlatformFile(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING, true);
        // A device or pipe may refuse reading: it is opened for writing only.
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
            handle = openPlatformFile(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING, true);
    }
    if (handle == INVALID_HANDLE_VALUE) return fileError(path, GetLastError(), message);
    _handle = handle;
    _kind = GetFileType(handle) == FILE_TYPE_DISK ? Kind::regular : Kind::other;
    // Pipes and devices stay open without a lock.
    if (_kind != Kind::regular) return ORVI_SUCCESS;
    OVERLAPPED place = lockPlace();
    // Without LOCKFILE_FAIL_IMMEDIATELY the call would wait until the other download let go
    // instead of reporting ORVI_FILE_LOCKED.
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place)) {
        // Read before CloseHandle, which may replace it.
        const DWORD error = GetLastError();
        CloseHandle(handle);
        // Makes isOpen false and keeps the destructor from closing the handle a second time.
        _handle = INVALID_HANDLE_VALUE;
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION) {
            message = "File was locked: another download is writing " + path;
            return ORVI_FILE_LOCKED;
        }
        return fileError(path, error, message);
    }
    return ORVI_SUCCESS;
}

bool PlatformOutputFile::size(uint64_t &bytes) const {
    LARGE_INTEGER value;
    // On failure bytes keeps its old value.
    if (_handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(_handle, &value) || value.QuadPart < 0) return false;
    bytes = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool PlatformOutputFile::setSize(uint64_t length) {
    // The system takes a signed offset, so a length above 2^63 - 1 would turn negative.
    if (_handle == INVALID_HANDLE_VALUE || _kind != Kind::regular || length > static_cast<uint64_t>(INT64_MAX))
        return false;
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts or extends at the handle's current position, hence the seek first. The
    // download's streams have positions of their own and are not moved.
    if (SetFilePointerEx(_handle, position, nullptr, FILE_BEGIN) && SetEndOfFile(_handle)) return true;
    logWinError("PlatformOutputFile::setSize: failed to set the size of the output file");
    return false;
}

void PlatformOutputFile::close() {
    // Makes repeated calls harmless: open calls close first, and so does the destructor after an
    // explicit close.
    if (_handle == INVALID_HANDLE_VALUE) return;
    if (_kind == Kind::regular) {
        OVERLAPPED place = lockPlace();
        // Unlocked explicitly because Windows does not promise how soon a lock left to CloseHandle
        // is released.
        UnlockFileEx(_handle, 0, 1, 0, &place);
    }
    if (!CloseHandle(_handle)) logWinError("PlatformOutputFile::close: failed to close the output file");
    _handle = INVALID_HANDLE_VALUE;
}
