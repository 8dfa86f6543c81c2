// Result-code texts and the shared error objects.
#include "OrviError.h"

namespace {
// Turns result codes and HTTP statuses into fixed texts and creates the shared error objects. The
// table is indexed directly by code, so its order must match the orvi_error values and unused
// codes need a nullptr to keep later entries in place. describeError builds on the same lookup and
// adds the error's own message. The plain text functions return string constants, which callers
// must not free.
const char *const kCodeTexts[] = {
    "Success",                                  // 0
    "Unknown Error",                            // 1
    "ORVI Instance Not Initialised",            // 2
    "ORVI Instance Released",                   // 3
    "Invalid Parameters",                       // 4
    "Cancelled",                                // 5
    "Not Implemented",                          // 6
    "Download Failed",                          // 7
    "Invalid HTTP Verb",                        // 8
    "Upload Failed to Read File",               // 9
    "Write Stream Failure",                     // 10
    "Read Stream Failure",                      // 11
    "Invalid Endpoint",                         // 12
    "Invalid Byte Range Requested",             // 13
    "Could Not Create Request Stream",          // 14
    "No URL For Request",                       // 15
    "Invalid Output File",                      // 16
    "No Request Body Callback Registered",      // 17
    "Invalid Input File",                       // 18
    "ORVI Operation Error",                     // 19
    "Proxy Error",                              // 20
    "Unknown (Untrusted) Server Certificate",   // 21
    "No Completion Callback Registered",        // 22
    "No Error Callback Registered",             // 23
    "No Cancellation Callback Registered",      // 24
    "No Response Body Callback Registered",     // 25
    "No Content Length Callback Registered",    // 26
    "Not Enough Data",                          // 27
    "Too much Data",                            // 28
    "Timeout",                                  // 29
    nullptr,                                    // 30
    nullptr,                                    // 31
    "Network Error",                            // 32
    "Insufficient disk space",                  // 33
    "File was locked",                          // 34
    "Invalid file name",                        // 35
    "File not found",                           // 36
    "Parent folder does not exist",             // 37
    nullptr,                                    // 38
    nullptr,                                    // 39
    "Chunk failed with HTTP error",             // 40
    "Chunk retry failed with error",            // 41
    "No StatusLine Callback Registered",        // 42
};
const char *const kUnrecognised = "Unrecognised orvi_error";
const char *const kPlatform = "Platform Status";
}  // namespace

const char *errorCodeString(int code) {
    // The cast turns a negative code into a huge number, so the single upper bound also keeps
    // negative indexes out of the table.
    const unsigned u = static_cast<unsigned>(code);
    // Codes with a nullptr entry, such as 30, fall through and are treated like codes past the
    // end, such as 43.
    if (u < sizeof(kCodeTexts) / sizeof(kCodeTexts[0]) && kCodeTexts[u] != nullptr) return kCodeTexts[u];
    if (code < ORVI_PLATFORM_STATUS_BASE) return kUnrecognised;
    return kPlatform;
}

// Code 29 with the message "no reply" gives "Timeout. no reply". An empty message still leaves the
// trailing ". ".
std::string describeError(const OrviError &error) {
    std::string text(errorCodeString(error.code));
    text += ". ";
    text += error.message;
    return text;
}

OrviErrorPtr createOrviError(orvi_error code, const std::string &message) {
    return std::make_shared<OrviError>(code, message);
}

// The detail text starts empty, because the constructor takes only status and message.
OrviHTTPErrorPtr createOrviHTTPError(int status, const std::string &message) {
    return std::make_shared<OrviHTTPError>(status, message);
}

const char *httpStatusClassString(int status) {
    // Unsigned arithmetic lets one comparison test both ends of a class. For 404, 404 - 400 = 4 is
    // within 99; for 199, 199 - 200 wraps to a huge number and fails.
    const unsigned s = static_cast<unsigned>(status);
    if (s - 200u <= 99u) return "HTTP Status 2xx (Success)";
    if (s - 300u <= 99u) return "HTTP Status 3xx (Redirection)";
    if (s - 400u <= 99u) return "HTTP Status 4xx (Client Error)";
    if (s - 500u <= 99u) return "HTTP Status 5xx (Server Error)";
    // Reached by 1xx, by 600 and above, and by negative values, which stay huge after each
    // subtraction.
    return "Unrecognised orvi_http_status";
}
