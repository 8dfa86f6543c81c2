// Helpers bound to the platform's interfaces (WinORVIUtils, getAppDataFolder), and the ORVIUtils
// helpers that reach files, the crypto provider or the URL cracker.
#include "WinORVIUtils.h"

#include <cinttypes>
#include <climits>
#include <memory>
#include <vector>

#include "ORVIUtils.h"
#include "OrviLog.h"
#include "PlatformFileIStream.h"
#include "PlatformFileOStream.h"
#include <windows.h>
#include <wincrypt.h>
#include <shlobj.h>

namespace {

// Upper bound of one read in getMD5Checksum, and so the memory each call holds. The digest does
// not depend on it, because MD5 gives the same result however the input is cut into pieces.
const size_t kMd5BlockSize = 1024 * 1024;
const uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns units

// A digest (MD5 by default) computed through the crypto provider; the hash and the context are
// always released.
class Digest {
public:
    explicit Digest(ALG_ID algorithm = CALG_MD5, DWORD digestLength = 16, DWORD providerType = PROV_RSA_FULL)
        : _algorithm(algorithm), _digestLength(digestLength), _providerType(providerType) {}
    ~Digest() {
        if (_hash != 0) CryptDestroyHash(_hash);
        if (_provider != 0) CryptReleaseContext(_provider, 0);
    }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    bool init() {
        if (!CryptAcquireContextW(&_provider, nullptr, nullptr, _providerType, CRYPT_VERIFYCONTEXT)) {
            _provider = 0;
            ORVI_LOG(ORVI_LOG_ERROR, "md5Init", "Failed to get context for MD5 calculation");
            return false;
        }
        if (!CryptCreateHash(_provider, _algorithm, 0, 0, &_hash)) {
            _hash = 0;
            ORVI_LOG(ORVI_LOG_ERROR, "md5Init", "Failed to create hash for MD5 calculation");
            return false;
        }
        return true;
    }

    // Feeds data in pieces because CryptHashData takes a DWORD length. With a 64-bit size_t,
    // 5368709120 bytes go in as 4294967295 and then 1073741825. A zero length succeeds without
    // touching the pointer. After a failure part of the input may already be hashed, so the object
    // can no longer give a meaningful digest.
    bool add(const void *data, size_t length) {
        const BYTE *p = static_cast<const BYTE *>(data);
        while (length > 0) {
            DWORD n = length > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(length);
            if (!CryptHashData(_hash, p, n, 0)) {
                ORVI_LOG(ORVI_LOG_ERROR, "md5Add", "Failed to add hash data for MD5 calculation");
                return false;
            }
            p += n;
            length -= n;
        }
        return true;
    }

    // The digest's bytes; empty when the provider fails.
    std::vector<BYTE> finalBytes() {
        std::vector<BYTE> digest(_digestLength);
        DWORD length = _digestLength;
        if (!CryptGetHashParam(_hash, HP_HASHVAL, digest.data(), &length, 0) || length != _digestLength)
            return std::vector<BYTE>();
        return digest;
    }

    std::string final() {
        const std::vector<BYTE> digest = finalBytes();
        return digest.empty() ? std::string() : base64Encode(digest.data(), digest.size());
    }

private:
    const ALG_ID _algorithm;
    const DWORD _digestLength;
    const DWORD _providerType;
    HCRYPTPROV _provider = 0;
    HCRYPTHASH _hash = 0;
};

bool folderExists(const WideString &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set, so the directory
    // bit alone would report a missing path as a folder. A plain file of that name gives false.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Copies one part of a cracked URL. The pointer leads into the middle of the whole URL, so the
// length is the only thing that ends the part. An absent part, or one that cannot be converted,
// becomes "".
std::string wideComponent(LPCWSTR text, DWORD length) {
    std::string out;
    if (text != nullptr && length != 0) WinORVIUtils::utf8StringFromWideString(WideString(text, length), out);
    return out;
}

}  // namespace

std::string getAppDataFolder(const std::string &requested) {
    if (!requested.empty()) {
        // A relative folder is taken from the current working folder; one that cannot be made is
        // refused (empty), never replaced by another.
        WideString wide;
        if (!WinORVIUtils::wideStringfromUT8String(requested, wide)) return std::string();
        const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        if (needed == 0) return std::string();
        std::vector<WCHAR> full(needed);
        const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
        if (length == 0 || length >= needed) return std::string();
        const WideString absolute(full.data(), length);
        SHCreateDirectoryExW(nullptr, absolute.c_str(), nullptr);
        std::string back;
        if (folderExists(absolute) && WinORVIUtils::utf8StringFromWideString(absolute, back)) return back;
        return std::string();
    }
    LPWSTR roaming = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &roaming);
    WideString folder;
    if (SUCCEEDED(hr) && roaming != nullptr) folder = roaming;
    CoTaskMemFree(roaming);
    if (folder.empty()) return std::string();
#ifdef _WIN32
    // The shell creates folders along backslashes only.
    folder += TEXT("\\Melor\\ORVI\\");
#else
    folder += TEXT("/Melor/ORVI/");
#endif
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    std::string out;
    if (folderExists(folder) && WinORVIUtils::utf8StringFromWideString(folder, out)) return out;
    return std::string();
}

namespace WinORVIUtils {

std::string getMD5ChecksumOfData(const void *data, size_t length) {
    Digest md5;
    if (!md5.init()) return std::string();
    if (length > 0 && (data == nullptr || !md5.add(data, length))) return std::string();
    return md5.final();
}

std::string getSHA256Hex(const std::string &text) {
    // SHA-256 needs the AES provider type on Windows.
    Digest sha256(CALG_SHA_256, 32, PROV_RSA_AES);
    if (!sha256.init() || !sha256.add(text.data(), text.size())) return std::string();
    const std::vector<BYTE> digest = sha256.finalBytes();
    if (digest.empty()) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string getSHA1OfData(const void *data, size_t length) {
    Digest sha1(CALG_SHA1, 20);
    if (!sha1.init()) return std::string();
    if (length > 0 && (data == nullptr || !sha1.add(data, length))) return std::string();
    return sha1.final();
}

std::string getMD5Checksum(const std::string &filePath) {
    if (filePath.empty()) {
        ORVI_LOG(ORVI_LOG_WARN, "WinORVIUtils::getMD5Checksum", "WinORVIUtils::getMD5Checksum - local file path cannot be empty");
        return std::string();
    }
    auto stream = std::make_shared<PlatformFileIStream>(filePath);
    if (stream->handle == INVALID_HANDLE_VALUE) {
        ORVI_LOG(ORVI_LOG_WARN, "WinORVIUtils::getMD5Checksum", "WinORVIUtils::getMD5Checksum- failed opening file");
        return std::string();
    }
    Digest md5;
    if (!md5.init()) return std::string();
    uint64_t length = stream->Length();
    std::vector<unsigned char> buffer(kMd5BlockSize);
    uint64_t hashed = 0;
    while (hashed < length) {
        uint64_t want = length - hashed < buffer.size() ? length - hashed : buffer.size();
        uint64_t got = 0;
        if (!stream->ReadBlock(buffer.data(), want, got)) {
            ORVI_LOG(ORVI_LOG_WARN, "WinORVIUtils::getMD5Checksum", "Failed to read data for md5 from: %s",
                     filePath.c_str());
            break;
        }
        if (got == 0) break;  // the file became shorter while it was read
        if (!md5.add(buffer.data(), static_cast<size_t>(got))) break;
        hashed += got;
    }
    return hashed == length ? md5.final() : std::string();
}

// Asks for the needed size first, then converts into a buffer of that size. The source length is
// passed explicitly, so the size has no room for a terminator and embedded NULs reach the cut
// further down.
bool wideStringfromUT8String(const std::string &in, WideString &out) {
    if (in.empty()) {
        out.clear();
        return true;
    }
    if (in.size() > static_cast<size_t>(INT_MAX)) {
        // The API takes an int length. The last error is set here because no system call has
        // failed yet, and deleteOutputFile reads it to report why a conversion failed.
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int length = static_cast<int>(in.size());
    int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), length, nullptr, 0);
    WideString result(needed > 0 ? static_cast<size_t>(needed) : 0, WCHAR());
    // The order of the two tests matters: when the size query failed, result is empty and the
    // second call, with its pointer to the first unit, must not run.
    if (needed <= 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), length, &result[0], needed) <= 0) {
        if (orviLogEnabled(ORVI_LOG_ERROR)) {
            std::string text = getErrorString("Failed to create wide string", GetLastError());
            orviLog("WinORVIUtils::wideStringfromUT8String", __FILE__, __LINE__, ORVI_LOG_ERROR, "%s", text.c_str());
        }
        return false;
    }
    // Paths and URLs go on to calls that stop at a NUL, so the text is cut there: "a", NUL, "b"
    // becomes "a". Input that starts with NUL succeeds with an empty result, which is why callers
    // also test for empty.
    size_t nul = result.find(WCHAR());
    if (nul != WideString::npos) result.resize(nul);
    // The result is handed over only here, so out keeps its old value on every failure path.
    out.swap(result);
    return true;
}

// Works like wideStringfromUT8String in the other direction, but leaves logging to the caller.
// getErrorString converts through this function, so reporting a failure here with getErrorString
// would lead back into it.
bool utf8StringFromWideString(const WideString &in, std::string &out) {
    if (in.empty()) {
        out.clear();
        return true;
    }
    if (in.size() > static_cast<size_t>(INT_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int length = static_cast<int>(in.size());
    // For CP_UTF8 the two last arguments must be null, or the call fails. WC_ERR_INVALID_CHARS
    // turns an unpaired surrogate into an error instead of a replacement character.
    int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return false;
    std::string result(static_cast<size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), length, &result[0], needed, nullptr, nullptr) <= 0)
        return false;
    size_t nul = result.find('\0');
    if (nul != std::string::npos) result.resize(nul);
    out.swap(result);
    return true;
}

// Meant for a single component, not a whole URL, since "/", ":" and "?" are encoded too. Encoding
// twice changes the text again, because "%" itself becomes "%25".
std::string percentEncode(const std::string &in) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes for each input byte is the worst case, so the appends below do not
    // reallocate.
    out.reserve(in.size() * 3);
    // The unsigned type keeps bytes from 0x80 up positive; as a signed char, c >> 4 could be a
    // negative index. UTF-8 is encoded byte by byte: C3 A9 becomes "%C3%A9".
    for (unsigned char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool crackUrl(const std::string &url, std::string &scheme, std::string &host, unsigned &port, std::string &path,
              std::string &extraInfo) {
    WideString wide;
    // The empty test also catches a URL that was cut at a leading NUL. It matters because
    // WinHttpCrackUrl takes a length of 0 to mean a NUL-terminated text.
    if (!wideStringfromUT8String(url, wide) || wide.empty()) return false;
    // Zeroed so that the user name and password lengths stay 0 with null buffers, which means
    // those parts are not asked for.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // Non-zero lengths with no buffers: the components come back as pointers into the URL.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
    // The pointers in parts lead into wide, so the copies must be made while wide is alive and
    // unchanged. Outputs are written only from here on, after the split has succeeded.
    scheme = wideComponent(parts.lpszScheme, parts.dwSchemeLength);
    host = wideComponent(parts.lpszHostName, parts.dwHostNameLength);
    path = wideComponent(parts.lpszUrlPath, parts.dwUrlPathLength);
    extraInfo = wideComponent(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    port = parts.nPort;
    return true;
}

// A code without a case of its own gets the default text; getErrorString adds the number after it,
// so such codes can still be told apart in a log.
std::string winHttpErrorName(int error) {
    switch (error) {
    case 12004: return "WinHTTP Internal Error";
    case 12005: return "WinHTTP Invalid URL";
    case 12006: return "WinHTTP Unrecognised Scheme";
    case 12007: return "WinHTTP Name Not Resolved";
    case 12009: return "WinHTTP Invalid Option";
    case 12011: return "WinHTTP Option Not Settable";
    case 12012: return "WinHTTP Shutdown";
    case 12015: return "WinHTTP Login Failure";
    case 12017: return "WinHTTP Operation Cancelled";
    case 12018: return "WinHTTP Incorrect Handle Type";
    case 12019: return "WinHTTP Incorrect Handle State";
    case 12029: return "WinHTTP Cannot Connect";
    case 12030: return "WinHTTP Connection Error";
    case 12032: return "WinHTTP Resend Request";
    case 12044: return "WinHTTP Client Authentication Certificate Needed";
    case 12100: return "WinHTTP Cannot Call Before Open";
    case 12101: return "WinHTTP Cannot Call Before Send";
    case 12102: return "WinHTTP Cannot Call After Send";
    case 12103: return "WinHTTP Cannot Call After Open";
    case 12150: return "WinHTTP Header Not Found";
    case 12152: return "WinHTTP Invalid Server Response";
    case 12153: return "WinHTTP Invalid Header";
    case 12156: return "WinHTTP Redirect Failure";
    case 12166: return "WinHTTP Bad Auto Proxy Script";
    case 12167: return "WinHTTP Unable To Download Script";
    case 12175: return "WinHTTP Secure Failure";
    case 12176: return "WinHTTP Unhandled Script Type";
    case 12177: return "WinHTTP Script Execution Failure";
    case 12178: return "WinHTTP Auto Proxy Service Error";
    case 12180: return "WinHTTP Autodetection Failed";
    case 12181: return "WinHTTP Header Count Exceeded";
    case 12182: return "WinHTTP Header Size Overflow";
    case 12183: return "WinHTTP Chunked Encoding Header Size Overflow";
    case 12184: return "WinHTTP Response Drain Overflow";
    case 12185: return "WinHTTP Client Certificate No Private Key";
    case 12186: return "WinHTTP Client Certificate Cannot Access Private Key";
    default: return "Unmapped WinHTTP Error Code";
    }
}

// With prefix "Open failed" and error 12007 the result is "Open failed. WinHTTP Name Not Resolved.
// last error code = 12007 ", including the trailing space.
std::string getErrorString(const std::string &prefix, DWORD error) {
    // Taken before anything else, since the formatting, conversion and freeing below can all
    // change the thread's last error.
    DWORD saved = GetLastError();
    std::string out = prefix;
    // WinHTTP's messages are not in the system message table that the other branch searches, so
    // this range is named from the function above.
    if (error >= 12001 && error <= 12186) {
        out += ". ";
        out += winHttpErrorName(static_cast<int>(error));
        out += ".";
    } else {
        LPWSTR text = nullptr;
        // With ALLOCATE_BUFFER the call stores a new buffer's address through its text argument,
        // hence the cast of &text. IGNORE_INSERTS is needed because no arguments are supplied for
        // placeholders such as %1 in a system message.
        DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                          FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        std::string utf8;
        if (length > 0 && text != nullptr && utf8StringFromWideString(WideString(text, length), utf8)) {
            out += ". ";
            out += utf8;
            out += ",";
        } else {
            out += "Unmapped Error Code.";
        }
        // Pairs with the buffer FormatMessageW allocated. When it failed, text is still null,
        // which LocalFree accepts.
        LocalFree(text);
    }
    out += " last error code = ";
    out += std::to_string(error);
    out += " ";
    SetLastError(saved);
    return out;
}

std::string asyncResultName(const WINHTTP_ASYNC_RESULT *result) {
    if (result == nullptr) return "NULL Async Result";
    switch (result->dwResult) {
    case 1: return "Receive Response";
    case 2: return "Query Data Available";
    case 3: return "Read Data";
    case 4: return "WriteData";
    case 5: return "Send Request";
    default: return "Unknown Async Result";
    }
}

orvi_error mapFileError(PlatformFileError status, orvi_error defaultCode, std::string &message) {
    switch (status) {
    case PlatformFileError::badFileHandle: message += ": Bad File Handle"; return defaultCode;
    case PlatformFileError::insufficientDiskSpace:
        message += ": Insufficient disk space to write to file";
        return ORVI_INSUFFICIENT_DISK_SPACE;
    case PlatformFileError::fileLocked: message += ": File was locked"; return ORVI_FILE_LOCKED;
    case PlatformFileError::invalidFileName: message += ": Invalid file name"; return ORVI_INVALID_FILE_NAME;
    case PlatformFileError::fileNotFound: message += ": File not found"; return ORVI_FILE_NOT_FOUND;
    case PlatformFileError::parentFolderMissing:
        message += ": Parent folder does not exist";
        return ORVI_PARENT_FOLDER_MISSING;
    case PlatformFileError::accessDenied: message += ": Access Denied"; return defaultCode;
    case PlatformFileError::pathTooLong: message += ": Path is too long"; return ORVI_PATH_TOO_LONG;
    case PlatformFileError::symbolicLink: message += ": The path is a symbolic link"; return defaultCode;
    case PlatformFileError::other: message = getErrorString(message, GetLastError()); return defaultCode;
    default: return defaultCode;
    }
}

}  // namespace WinORVIUtils

namespace ORVIUtils {

// Encrypts with the user's data protection key and returns Base64 text. Without the machine flag,
// the result is bound to the current user's account. The two arguments must be different strings,
// because the output is cleared before the input is read.
bool protectText(const std::string &plain, std::string &protectedText) {
    protectedText.clear();
    if (plain.size() > 0x7FFFFF00u) return false;
    // DATA_BLOB has no const pointer, though the input is only read. The size check above keeps
    // the cast to DWORD exact.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE *>(const_cast<char *>(plain.data()))};
    DATA_BLOB out{0, nullptr};
    // UI_FORBIDDEN makes the call fail where it would otherwise show a prompt, which would block a
    // thread that has no user in front of it.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
    protectedText = base64Encode(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return !protectedText.empty();
}

// Reverses protectText. Text that is not Base64, decodes to nothing or cannot be decrypted gives
// false with plain empty. An empty plain together with true means that an empty text was
// protected, so callers have to look at the result and not at the string.
bool unprotectText(const std::string &protectedText, std::string &plain) {
    plain.clear();
    std::string blob;
    if (!base64Decode(protectedText, blob) || blob.empty() || blob.size() > 0x7FFFFF00u) return false;
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE *>(&blob[0])};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
    // Copied by length, so NUL bytes in the original text survive. The copy has to come before
    // LocalFree releases the system's buffer.
    plain.assign(reinterpret_cast<const char *>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return true;
}

std::string getMD5ChecksumOfString(const std::string &s) {
    return WinORVIUtils::getMD5ChecksumOfData(s.data(), s.size());
}

std::string getSHA1OfString(const std::string &s) { return WinORVIUtils::getSHA1OfData(s.data(), s.size()); }

// Cracks into locals, so host keeps its value when the URL cannot be split. The port and any user
// information are not part of the result.
bool getHostFromUrl(const std::string &url, std::string &host) {
    std::string scheme, foundHost, path, extra;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(url, scheme, foundHost, port, path, extra)) return false;
    host = foundHost;
    return true;
}

// Tests whether path can be opened for writing by constructing an output stream on it. message is
// written only when an error code is returned.
orvi_error openOutputFile(const std::string &path, std::string &message) {
    auto stream = std::make_shared<PlatformFileOStream>(path, 1);
    if (stream->handle != INVALID_HANDLE_VALUE) return ORVI_SUCCESS;
    PlatformFileError status = stream->error;
    if (status == PlatformFileError::none) return ORVI_SUCCESS;
    // Starts empty because mapFileError appends; the path is then put in front of the finished
    // reason.
    std::string reason;
    orvi_error code = WinORVIUtils::mapFileError(status, ORVI_INVALID_OUTPUT_FILE, reason);
    message = "Unable to create file: " + path + " Reason: " + reason;
    return code;
}

// Failure shows only in the log, and a file that is already missing counts as one. A path that
// cannot be converted takes the same route, with the last error left by the conversion.
void deleteOutputFile(const std::string &path) {
    WideString wide;
    if (WinORVIUtils::wideStringfromUT8String(path, wide) && DeleteFileW(wide.c_str())) return;
    ORVI_LOG(ORVI_LOG_WARN, "ORVIUtils::deleteOutputFile", "Failed to delete output file: %s reason: %d", path.c_str(),
             static_cast<int>(mapWin32FileError(GetLastError())));
}

// Gives the size in bytes and the last write time in whole seconds since 1970. On failure only
// error is set; size and modificationTime are not touched.
bool getFileModificationTime(const std::string &path, uint64_t &size, int64_t &modificationTime,
                             OrviErrorPtr &error) {
    WideString wide;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!WinORVIUtils::wideStringfromUT8String(path, wide) || wide.empty() ||
        !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        error = createOrviError(ORVI_INVALID_INPUT_FILE, "Could not get mod time for: " + path);
        return false;
    }
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined. High 1 and low
    // 5 give 4294967301.
    size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    uint64_t ticks =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // Ticks are 100 ns, so 10000000 make a second: 116444736015000000 is 1.5 seconds after 1970
    // and gives 1. The comparison comes first because the subtraction is unsigned and would wrap
    // to a huge value for earlier times, which are reported as 0.
    modificationTime = ticks > kEpochDifference ? static_cast<int64_t>((ticks - kEpochDifference) / 10000000u) : 0;
    return true;
}

}  // namespace ORVIUtils
