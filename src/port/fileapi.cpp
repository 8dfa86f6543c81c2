// Windows file interface on POSIX file descriptors and directory streams.
#include "fileapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "PortText.h"

namespace {

// Serves file, byte-range lock and folder-search calls with POSIX descriptors and directory
// streams. CreateFileW and FindFirstFileW return the address of a heap object as the HANDLE; later
// calls recover it with fileOf or findOf, and CloseHandle or FindClose releases it. Calls that
// take a name first convert it with pathFromWide, which sets the last error itself when it fails.
// Failed system calls mostly go through errorFromErrno, which turns errno into a Windows code,
// while some calls choose a more exact code first.
const uint32_t kFileMagic = 0x46494C45u;  // "FILE"
const uint32_t kFindMagic = 0x46494E44u;  // "FIND"

// Owns fd from CreateFileW until CloseHandle.
struct FileHandle {
    uint32_t magic = kFileMagic;
    int fd = -1;
};

// Keeps the search going between calls. The position is that of the directory stream, so matches
// come in readdir order, unsorted.
struct FindHandle {
    uint32_t magic = kFindMagic;
    DIR *dir = nullptr;
    std::string folder;   // with a trailing "/" unless empty (the current folder)
    std::string pattern;  // the last path component, with "*" and "?"
};

FileHandle *fileOf(HANDLE h) {
    // INVALID_HANDLE_VALUE is -1 as a pointer, so it must be turned away before magic is read.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    FileHandle *f = static_cast<FileHandle *>(h);
    return f->magic == kFileMagic ? f : nullptr;
}

// The counterpart of fileOf for searches. The two magic numbers differ, so a file handle gives
// null here and CloseHandle refuses a search handle.
FindHandle *findOf(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    FindHandle *f = static_cast<FindHandle *>(h);
    return f->magic == kFindMagic ? f : nullptr;
}

bool isFolder(const std::string &path) {
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes are skipped before the last component is cut off: "a/b/" gives "a", "b" gives
// "." and "/b" gives "/".
std::string parentOf(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The Windows error for errno e met on path. A missing name is "file not found" when its folder
// exists and "path not found" when the folder itself is missing.
DWORD errorFromErrno(int e, const std::string &path) {
    switch (e) {
    case ENOENT:
        // Opening "a/b.txt" fails with 2 when "a" is a folder and with 3 when it is not there.
        return isFolder(parentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // open gives EISDIR when a folder is opened for writing; this matches the code CreateFileW
    // sets for a folder opened for reading.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return ERROR_DISK_FULL;
    // CreateDirectoryW handles EEXIST itself, since folders have a different code.
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EILSEQ: return ERROR_INVALID_NAME;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    default: return ERROR_GEN_FAILURE;
    }
}

// errno arrives as a value because errorFromErrno may call stat, which can change it. The path
// matters for ENOENT alone, so calls that hold just a descriptor pass an empty one.
BOOL failErrno(int e, const std::string &path) {
    SetLastError(errorFromErrno(e, path));
    return FALSE;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// 134774 days lie between the two dates: 134774 * 86400 = 11644473600 seconds, times 10000000
// units per second.
const uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns units

// Times before 1970 are reported as the start of 1970. One second and 500 ns after it adds
// 10000000 + 5 units; remainders below 100 ns are dropped.
FILETIME fileTimeOf(const struct timespec &ts) {
    uint64_t v = kEpochDifference;
    if (ts.tv_sec >= 0) v += static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100u;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

// Drops trailing slashes first, so that "a/.b/" gives ".b" and the leading dot is still seen by
// attributesOf.
std::string baseName(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// A leading dot stands for hidden, except in "." and "..". Read-only reflects the owner's write
// bit, not whether this process may write. FILE_ATTRIBUTE_NORMAL is returned just when no other
// bit applies, and an empty name cannot be hidden.
DWORD attributesOf(const struct stat &st, const std::string &name) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    if ((st.st_mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Windows wildcards: "*" any run of characters, "?" one character; everything else literal.
bool wildcardMatch(const char *p, const char *s) {
    // Backtracking point: the last "*" met and the place in the name where the rest of the pattern
    // was last tried. Going back to the latest star is enough, so there is no recursion. Bytes are
    // compared exactly, so case matters.
    const char *starP = nullptr;
    const char *starS = nullptr;
    while (*s != 0) {
        if (*p == '?') {
            ++p;
            // One character: a UTF-8 lead byte and its continuation bytes.
            ++s;
            while ((static_cast<unsigned char>(*s) & 0xC0) == 0x80) ++s;
        } else if (*p == '*') {
            // The star first matches nothing; it grows only if the rest of the pattern fails.
            starP = p++;
            starS = s;
        } else if (*p == *s) {
            ++p;
            ++s;
        } else if (starP != nullptr) {
            // Gives the star one more byte and tries again. For "*.txt" on "a.b.txt", the first
            // dot matches but "t" then meets "b"; the retries move on until the second dot, where
            // the rest fits.
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    // The name is used up, so what remains of the pattern must be empty after its stars: "a*"
    // matches "a", while "a?" does not.
    return *p == 0;
}

// Fills findData from the next matching entry; false at the end of the folder.
bool nextMatch(FindHandle *f, LPWIN32_FIND_DATAW findData) {
    // An entry that fails one of the tests below is passed over silently, and the loop reads on
    // until one can be reported. findData is untouched until then.
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(f->dir);
        if (e == nullptr) return false;
        if (!wildcardMatch(f->pattern.c_str(), e->d_name)) continue;
        std::u16string wide;
        // A name that is not UTF-8 cannot be given to the caller; it is passed over.
        if (!porttext::utf8ToUtf16(e->d_name, std::strlen(e->d_name), wide, true)) continue;
        // Leaves room for the terminating NUL, which the memset below provides.
        if (wide.size() >= MAX_PATH) continue;
        struct stat st;
        std::string full = f->folder + e->d_name;
        // stat describes the target of a link. lstat is the fallback for a link whose target is
        // missing, which is then listed with its own data; an entry deleted since readdir fails
        // both and is skipped.
        if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
        std::memset(findData, 0, sizeof(*findData));
        findData->dwFileAttributes = attributesOf(st, e->d_name);
        // st_ctim is the time of the last status change, so it moves when, for example, the mode
        // is changed.
        findData->ftCreationTime = fileTimeOf(st.st_ctim);
        findData->ftLastAccessTime = fileTimeOf(st.st_atim);
        findData->ftLastWriteTime = fileTimeOf(st.st_mtim);
        // The size of a folder is file-system bookkeeping, so 0 is given instead.
        uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        // 5 GiB is 0x140000000: the high half is 1 and the low half 0x40000000.
        findData->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        findData->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
        std::memcpy(findData->cFileName, wide.data(), wide.size() * sizeof(WCHAR));
        return true;
    }
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    std::string path;
    if (!porttext::pathFromWide(fileName, path)) return INVALID_HANDLE_VALUE;
    // Handled before open, whose ENOENT for an empty name would become ERROR_FILE_NOT_FOUND,
    // because parentOf gives "/" for it.
    if (path.empty()) {
        fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool read = (desiredAccess & GENERIC_READ) != 0;
    bool write = (desiredAccess & GENERIC_WRITE) != 0;
    // Keeps the descriptor from passing to programs started with exec.
    int flags = O_CLOEXEC;
    // Asking for neither read nor write still opens for reading, so read permission is needed.
    flags |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    switch (creationDisposition) {
    // O_EXCL makes the existence test and the creation one step: of two callers creating the same
    // name, one gets ERROR_FILE_EXISTS.
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
        // POSIX leaves O_TRUNC on a read-only descriptor undefined, so write access is required
        // here.
        if (!write) {
            fail(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        flags |= O_TRUNC;
        break;
    default: fail(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // A link as the last component then fails with ELOOP, reported as ERROR_CANT_RESOLVE_FILENAME.
    // Links earlier in the path are still followed.
    if ((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0) flags |= O_NOFOLLOW;
    int fd;
    do {
        // The mode applies to a newly created file and is reduced by the umask; an existing file
        // keeps its own.
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failErrno(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // open accepts a folder for reading, so the type is tested afterwards. Asking the descriptor
    // rather than the path means the answer concerns the very object that was opened.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // A folder is not a file: Windows refuses it with "access denied".
        ::close(fd);
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0 && S_ISREG(st.st_mode))
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only; failure changes nothing
    FileHandle *h = new FileHandle;
    h->fd = fd;
    return h;
}

DWORD GetFileType(HANDLE file) {
    FileHandle *f = fileOf(file);
    struct stat st;
    if (f == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    if (::fstat(f->fd, &st) != 0) {
        failErrno(errno, std::string());
        return FILE_TYPE_UNKNOWN;
    }
    // FILE_TYPE_UNKNOWN is also a valid answer for an open file, so the last error is cleared to
    // let the caller tell it from a failure.
    SetLastError(ERROR_SUCCESS);
    if (S_ISREG(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (information == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return failErrno(errno, std::string());
    std::memset(information, 0, sizeof(*information));
    // No name is known from a descriptor, so the hidden attribute is not reported here, unlike in
    // the calls that take a path.
    information->dwFileAttributes = attributesOf(st, std::string());
    information->ftCreationTime = fileTimeOf(st.st_ctim);
    information->ftLastAccessTime = fileTimeOf(st.st_atim);
    information->ftLastWriteTime = fileTimeOf(st.st_mtim);
    // Serial number and file index together tell whether two handles refer to the same file: two
    // hard links to it give equal values. The device number is cut to 32 bits.
    information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    // The inode number is split over the two index fields in the same way as the size.
    const uint64_t index = static_cast<uint64_t>(st.st_ino);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
    return TRUE;
}

// Makes the handle's current position the new end. A shorter file loses its tail, a longer one is
// filled with zeros, and the position stays where it is. A pipe has no position, so lseek fails
// there.
BOOL SetEndOfFile(HANDLE file) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    const off_t position = ::lseek(f->fd, 0, SEEK_CUR);
    if (position < 0) return failErrno(errno, std::string());
    while (::ftruncate(f->fd, position) != 0) {
        if (errno != EINTR) return failErrno(errno, std::string());
    }
    return TRUE;
}

namespace {

// The POSIX lock of a Windows byte range; false for a range POSIX cannot express.
bool lockRange(LPOVERLAPPED overlapped, DWORD bytesLow, DWORD bytesHigh, struct flock &lock) {
    if (overlapped == nullptr) return false;
    // OffsetHigh 1 with Offset 0 means byte 4294967296.
    const uint64_t offset = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    const uint64_t length = (static_cast<uint64_t>(bytesHigh) << 32) | bytesLow;
    const uint64_t maximum = static_cast<uint64_t>(INT64_MAX);
    // Length 0 must be refused: in a POSIX lock it would mean "to the end of the file, however far
    // it grows".
    if (length == 0 || offset > maximum || length - 1 > maximum - offset) return false;
    // Also clears l_pid, which must be 0 for the F_OFD commands; otherwise fcntl fails with
    // EINVAL.
    std::memset(&lock, 0, sizeof(lock));
    // Counts from the start of the file, so the handle's current position plays no part.
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    return true;
}

}  // namespace

// Uses open file description locks, which belong to the opened handle and not to the process. Two
// handles on one file conflict even within a process, and closing one does not drop the locks of
// the other. The locks are advisory: they hold back other lock requests, not ReadFile or
// WriteFile.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    struct flock lock;
    if (reserved != 0 || !lockRange(overlapped, bytesLow, bytesHigh, lock)) return fail(ERROR_INVALID_PARAMETER);
    lock.l_type = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? F_WRLCK : F_RDLCK;
    // Without LOCKFILE_FAIL_IMMEDIATELY the call blocks until the range is free; a signal during
    // the wait just starts it again.
    const int command = (flags & LOCKFILE_FAIL_IMMEDIATELY) != 0 ? F_OFD_SETLK : F_OFD_SETLKW;
    while (::fcntl(f->fd, command, &lock) != 0) {
        if (errno == EINTR) continue;
        // A shared lock needs read access and an exclusive one write access: EBADF is the
        // handle's access, everything else that refuses is the other holder.
        if (errno == EAGAIN || errno == EACCES) return fail(ERROR_LOCK_VIOLATION);
        return failErrno(errno, std::string());
    }
    return TRUE;
}

// The range need not equal a locked one: POSIX can release part of a lock, and releasing a range
// that is not locked succeeds.
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    struct flock lock;
    if (reserved != 0 || !lockRange(overlapped, bytesLow, bytesHigh, lock)) return fail(ERROR_INVALID_PARAMETER);
    lock.l_type = F_UNLCK;
    // Releasing does not have to wait for another holder, so the non-blocking command is enough.
    while (::fcntl(f->fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return failErrno(errno, std::string());
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    FileHandle *f = fileOf(handle);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Taken out first, because the object is deleted before the descriptor is closed.
    int fd = f->fd;
    f->magic = 0;
    delete f;
    // The descriptor is gone even when close reports an error; it must not be closed again.
    if (::close(fd) != 0 && errno != EINTR) return failErrno(errno, std::string());
    return TRUE;
}

// Repeats short reads until toRead bytes have arrived or the file ends, so success with a smaller
// count means end of file, and 0 bytes is still success. On a pipe it waits for the full amount.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    // Set before the checks, so a refused call also reports 0 bytes.
    if (read != nullptr) *read = 0;
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Reads are synchronous at the handle's own position; an OVERLAPPED is refused rather than
    // ignored.
    if (overlapped != nullptr || (buffer == nullptr && toRead != 0)) return fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    char *p = static_cast<char *>(buffer);
    while (done < toRead) {
        ssize_t n = ::read(f->fd, p + done, toRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The bytes read before the error are in the buffer, and their count is reported
            // although the call fails.
            if (read != nullptr) *read = done;
            return failErrno(errno, std::string());
        }
        if (n == 0) break;  // end of file
        done += static_cast<DWORD>(n);
    }
    if (read != nullptr) *read = done;
    return TRUE;
}

// A short write is continued from where it stopped, so TRUE means that toWrite bytes were accepted
// by the system. FlushFileBuffers is the call that pushes them to the device.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    if (written != nullptr) *written = 0;
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr || (buffer == nullptr && toWrite != 0)) return fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    const char *p = static_cast<const char *>(buffer);
    while (done < toWrite) {
        ssize_t n = ::write(f->fd, p + done, toWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // If the disk fills after 4096 of 10000 bytes, the call fails with *written at 4096,
            // and those bytes stay in the file.
            if (written != nullptr) *written = done;
            // A write that makes no progress means the device is full.
            return n == 0 ? fail(ERROR_DISK_FULL) : failErrno(errno, std::string());
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) *written = done;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    // fdatasync writes the data and the metadata needed to read it back, such as a new size, but
    // may leave out timestamps.
    while (::fdatasync(f->fd) != 0) {
        if (errno != EINTR) return failErrno(errno, std::string());
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    int whence;
    switch (moveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    // A negative start is refused directly. For the other two methods the result depends on the
    // file, so lseek decides: -10 from the end of a 4-byte file gives EINVAL, reported with the
    // same code.
    if (moveMethod == FILE_BEGIN && distance.QuadPart < 0) return fail(ERROR_NEGATIVE_SEEK);
    // A position past the end is allowed; the file grows only when something is written there.
    off_t pos = ::lseek(f->fd, static_cast<off_t>(distance.QuadPart), whence);
    if (pos < 0) return errno == EINVAL ? fail(ERROR_NEGATIVE_SEEK) : failErrno(errno, std::string());
    if (newPosition != nullptr) newPosition->QuadPart = static_cast<LONGLONG>(pos);
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    // Asking fstat instead of seeking to the end leaves the handle's position alone.
    if (::fstat(f->fd, &st) != 0) return failErrno(errno, std::string());
    size->QuadPart = static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
    FileHandle *f = fileOf(file);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return failErrno(errno, std::string());
    // A null pointer means that the caller does not want that time.
    if (creationTime != nullptr) *creationTime = fileTimeOf(st.st_ctim);
    if (lastAccessTime != nullptr) *lastAccessTime = fileTimeOf(st.st_atim);
    if (lastWriteTime != nullptr) *lastWriteTime = fileTimeOf(st.st_mtim);
    return TRUE;
}

// INVALID_FILE_ATTRIBUTES signals failure. stat follows links, so a link reports its target's
// attributes, and one with a missing target fails as not found.
DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string path;
    if (!porttext::pathFromWide(fileName, path)) return INVALID_FILE_ATTRIBUTES;
    if (path.empty()) {
        fail(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        failErrno(errno, path);
        return INVALID_FILE_ATTRIBUTES;
    }
    // The hidden attribute depends on the last component of the path as given, not on the name of
    // a link's target.
    return attributesOf(st, baseName(path));
}

// information is written only after stat has succeeded, so a failed call leaves the caller's
// structure unchanged.
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
    if (level != GetFileExInfoStandard || information == nullptr) return fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!porttext::pathFromWide(fileName, path)) return FALSE;
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return failErrno(errno, path);
    WIN32_FILE_ATTRIBUTE_DATA *d = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(information);
    d->dwFileAttributes = attributesOf(st, baseName(path));
    d->ftCreationTime = fileTimeOf(st.st_ctim);
    d->ftLastAccessTime = fileTimeOf(st.st_atim);
    d->ftLastWriteTime = fileTimeOf(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string path;
    if (!porttext::pathFromWide(fileName, path)) return FALSE;
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    // lstat looks at the link itself, so a link to a folder is not taken for a folder and can be
    // deleted. If lstat fails, unlink below fails too and supplies the error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    // Removes the name; handles already open on the file keep working until they are closed.
    if (::unlink(path.c_str()) != 0) return failErrno(errno, path);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security) {
    std::string path;
    if (!porttext::pathFromWide(pathName, path)) return FALSE;
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    // Access is for the owner alone, and the umask can narrow it further.
    if (::mkdir(path.c_str(), 0700) != 0) {
        // The general mapping would give ERROR_FILE_EXISTS.
        if (errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
        // For mkdir, ENOENT concerns the folders above the new one, so no further look at the
        // parent is needed.
        if (errno == ENOENT) return fail(ERROR_PATH_NOT_FOUND);
        return failErrno(errno, path);
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string path;
    if (!porttext::pathFromWide(pathName, path)) return FALSE;
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    // Succeeds for an empty folder only; one with entries normally ends as ERROR_DIR_NOT_EMPTY. A
    // link to a folder counts as "not a directory" here.
    if (::rmdir(path.c_str()) != 0) {
        if (errno == ENOTDIR) return fail(ERROR_DIRECTORY);
        return failErrno(errno, path);
    }
    return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    std::string path;
    if (!porttext::pathFromWide(fileName, path)) return INVALID_HANDLE_VALUE;
    if (findData == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path that is empty or ends in "/" names nothing to search for.
    if (pattern.empty()) {
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        int e = errno;
        // Here the missing name is the folder itself. errorFromErrno would report "file not found"
        // whenever its parent exists, so the two cases are settled first.
        fail(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : errorFromErrno(e, folder));
        return INVALID_HANDLE_VALUE;
    }
    FindHandle *f = new FindHandle;
    f->dir = dir;
    f->folder = folder;
    f->pattern = pattern;
    // The first match is fetched at once. Without one the caller gets no handle to pass to
    // FindClose, so the stream and the object are released here.
    if (!nextMatch(f, findData)) {
        ::closedir(dir);
        f->magic = 0;
        delete f;
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return f;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
    FindHandle *f = findOf(find);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (findData == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // The end of the folder is reported as a failure with its own code. The handle stays open and
    // still has to go to FindClose.
    if (!nextMatch(f, findData)) return fail(ERROR_NO_MORE_FILES);
    return TRUE;
}

// Takes search handles only; a handle from CreateFileW is refused with ERROR_INVALID_HANDLE and
// stays open.
BOOL FindClose(HANDLE find) {
    FindHandle *f = findOf(find);
    if (f == nullptr) return fail(ERROR_INVALID_HANDLE);
    ::closedir(f->dir);
    f->magic = 0;
    delete f;
    return TRUE;
}
