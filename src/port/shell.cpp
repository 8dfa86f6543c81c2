// The roaming application-data folder and recursive folder creation on Linux.
#include "shell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PortText.h"

const KNOWNFOLDERID FOLDERID_RoamingAppData = {0x3EB685DBu, 0x65F9u, 0x4CF6u,
                                               {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

namespace {

// Compares field by field, so padding could not affect the result if the structure ever had any.
bool sameId(const GUID &a, const GUID &b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

// A relative or empty HOME is ignored, and the user database is asked instead. An empty result
// means that neither source gave an absolute path.
std::string homeFolder() {
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    // The strings of pw point into this buffer, so it must outlive the conversion of pw_dir to the
    // returned string.
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd *result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only a non-null result tells that one
    // was found.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/')
        return result->pw_dir;
    return std::string();
}

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; "" when neither is known.
std::string roamingFolder() {
    std::string folder;
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        folder = xdg;
    } else {
        std::string home = homeFolder();
        if (home.empty()) return std::string();
        folder = home + "/.local/share";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isFolder(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents with mode 0700; a Windows error code (0 on success).
int createFolders(const std::string &path) {
    if (path.empty() || path[0] != '/') return static_cast<int>(ERROR_BAD_PATHNAME);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return static_cast<int>(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
    // Walks the path from the root, making one prefix at a time: "/a/b" tries "/a" and then
    // "/a/b". The search starts at 1 to pass over the leading slash.
    size_t pos = 1;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string prefix = path.substr(0, slash);
        // With a doubled slash, as in "/a//b", the second prefix is "/a/"; it names a folder
        // already handled and is skipped.
        if (!prefix.empty() && prefix.back() != '/') {
            if (::mkdir(prefix.c_str(), 0700) != 0) {
                // Saved at once, because the stat inside isFolder may overwrite errno.
                int e = errno;
                // Existing parents normally end up here, as does a folder that another process
                // made in the meantime; both let the walk go on. A file in the way is told apart
                // by position: as the last part it is "file exists", as a parent "path not found".
                if (e == EEXIST) {
                    if (!isFolder(prefix)) return static_cast<int>(slash == std::string::npos ? ERROR_FILE_EXISTS
                                                                                              : ERROR_PATH_NOT_FOUND);
                } else if (e == EACCES || e == EPERM || e == EROFS) {
                    return static_cast<int>(ERROR_ACCESS_DENIED);
                } else if (e == ENOSPC) {
                    return static_cast<int>(ERROR_DISK_FULL);
                } else if (e == ENAMETOOLONG) {
                    return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
                } else {
                    return static_cast<int>(ERROR_PATH_NOT_FOUND);
                }
            }
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return static_cast<int>(ERROR_SUCCESS);
}

}  // namespace

int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES *security) {
    std::string p;
    // pathFromWide has already set the last error, so it is only passed on.
    if (!porttext::pathFromWide(path, p)) return static_cast<int>(GetLastError());
    int result = createFolders(p);
    if (result != static_cast<int>(ERROR_SUCCESS)) SetLastError(static_cast<DWORD>(result));
    return result;
}

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, LPWSTR *path) {
    if (path == nullptr) return E_INVALIDARG;
    *path = nullptr;
    if (!sameId(id, FOLDERID_RoamingAppData)) return E_INVALIDARG;
    std::string folder = roamingFolder();
    if (folder.empty()) return E_FAIL;
    if ((flags & KF_FLAG_CREATE) != 0) {
        int r = createFolders(folder);
        // A folder that is already there is the usual case with KF_FLAG_CREATE and counts as
        // success.
        if (r != static_cast<int>(ERROR_SUCCESS) && r != static_cast<int>(ERROR_ALREADY_EXISTS))
            return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
    } else if (!isFolder(folder)) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::u16string wide;
    // Linux file names are plain bytes. A folder that is not valid UTF-8 is refused, because
    // replacement characters would yield a path to somewhere else.
    if (!porttext::utf8ToUtf16(folder.data(), folder.size(), wide, true))
        return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    // Must come from malloc, since CoTaskMemFree releases it with free. The extra unit holds the
    // terminator.
    WCHAR *out = static_cast<WCHAR *>(std::malloc((wide.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
    out[wide.size()] = 0;
    *path = out;
    return S_OK;
}

void CoTaskMemFree(LPVOID memory) { std::free(memory); }
