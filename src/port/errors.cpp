// System message texts for FormatMessageW, in our own words. Each ends with "\r\n" as the
// platform's texts do.
#include "errors.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "PortText.h"

namespace {

// Turns a system error code into a UTF-16 message. FormatMessageW checks its flags, has systemText
// look the code up in the constant table, widens the narrow text and hands it over either in the
// caller's own buffer or in a new heap block. That block comes from the C allocator, so LocalFree
// has to release it with the matching free. Failures return 0 with the reason in the last error.
struct MessageText {
    DWORD code;
    const char *text;
};

// Lookup is a linear scan, so the order of the rows does not matter, but a code must appear only
// once: a second row with the same code would never be reached.
const MessageText kSystemMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "The function is not valid.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file: too many files are open.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {15, "The system cannot find the drive specified.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {82, "The directory or file cannot be created.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {317, "The system cannot find message text for the message number.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {1004, "Invalid flags.\r\n"},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
    {0x80090002u, "Hash not valid for use in specified state.\r\n"},
    {0x80090003u, "Bad key.\r\n"},
    {0x80090005u, "Bad data.\r\n"},
    {0x80090008u, "Invalid algorithm specified.\r\n"},
    {0x80090009u, "Invalid flags specified.\r\n"},
    {0x8009000Au, "Invalid type specified.\r\n"},
    {0x8009000Cu, "Hash not valid for use in specified state.\r\n"},
};

// Returns a pointer into constant storage, which must not be freed, or nullptr for a code without
// a row; FormatMessageW turns that into ERROR_MR_MID_NOT_FOUND.
const char *systemText(DWORD code) {
    for (const MessageText &m : kSystemMessages)
        if (m.code == code) return m.text;
    return nullptr;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list *arguments) {
    // The buffer is needed in both modes: it is either the destination of the text or the address
    // of the pointer that receives the new block. FORMAT_MESSAGE_FROM_STRING is refused even next
    // to FROM_SYSTEM, since source is never read.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
        buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char *text = systemText(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::u16string wide;
    porttext::utf8ToUtf16(text, std::strlen(text), wide, false);
    DWORD length = static_cast<DWORD>(wide.size());
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // Here size is a minimum for the block, not a limit. "Bad key.\r\n" has 10 characters, so
        // size 0 gives a block of 11 and size 64 a block of 64.
        DWORD chars = length + 1 > size ? length + 1 : size;
        // calloc zeroes the block, which supplies the NUL; the copy below writes only the text
        // itself.
        WCHAR *block = static_cast<WCHAR *>(std::calloc(chars, sizeof(WCHAR)));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, wide.data(), length * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR *>(buffer) = block;
        return length;
    }
    // The NUL has to fit too: a text of 10 characters needs size 11. With size 10 the call fails
    // before the buffer is touched.
    if (size < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, wide.data(), length * sizeof(WCHAR));
    buffer[length] = 0;
    return length;
}

HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}
