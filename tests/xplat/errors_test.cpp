// Result-code texts, status classes and error descriptions.
#include <gtest/gtest.h>

#include <string>

#include "OrviError.h"
#include "orvi.h"

namespace {

// Each text is pinned by its raw number, so renumbering a code breaks this test as surely as
// rewording it. The cast lets the table pass numbers that may have no enumerator. The last rows
// fix the fallbacks: 99999 is still unrecognised, while 100000 up to the largest int reads
// "Platform Status", and -1 is unrecognised, not a platform code.
TEST(ErrorStrings, EveryOwnCodeHasItsText) {
    const struct {
        int code;
        const char *text;
    } rows[] = {
        {0, "Success"}, {1, "Unknown Error"}, {2, "ORVI Instance Not Initialised"}, {3, "ORVI Instance Released"},
        {4, "Invalid Parameters"}, {5, "Cancelled"}, {6, "Not Implemented"}, {7, "Download Failed"},
        {8, "Invalid HTTP Verb"}, {9, "Upload Failed to Read File"}, {10, "Write Stream Failure"},
        {11, "Read Stream Failure"}, {12, "Invalid Endpoint"}, {13, "Invalid Byte Range Requested"},
        {14, "Could Not Create Request Stream"}, {15, "No URL For Request"}, {16, "Invalid Output File"},
        {17, "No Request Body Callback Registered"}, {18, "Invalid Input File"}, {19, "ORVI Operation Error"},
        {20, "Proxy Error"}, {21, "Unknown (Untrusted) Server Certificate"},
        {22, "No Completion Callback Registered"}, {23, "No Error Callback Registered"},
        {24, "No Cancellation Callback Registered"}, {25, "No Response Body Callback Registered"},
        {26, "No Content Length Callback Registered"}, {27, "Not Enough Data"}, {28, "Too much Data"},
        {29, "Timeout"}, {32, "Network Error"}, {33, "Insufficient disk space"}, {34, "File was locked"},
        {35, "Invalid file name"}, {36, "File not found"}, {37, "Parent folder does not exist"},
        {40, "Chunk failed with HTTP error"}, {41, "Chunk retry failed with error"},
        {42, "No StatusLine Callback Registered"},
        // Codes without a text of their own, and codes outside the table.
        {30, "Unrecognised orvi_error"}, {31, "Unrecognised orvi_error"}, {38, "Unrecognised orvi_error"},
        {39, "Unrecognised orvi_error"}, {43, "Unrecognised orvi_error"}, {44, "Unrecognised orvi_error"},
        {99999, "Unrecognised orvi_error"}, {-1, "Unrecognised orvi_error"},
        {100000, "Platform Status"}, {112029, "Platform Status"}, {2147483647, "Platform Status"},
    };
    for (const auto &row : rows) {
        // EXPECT keeps the loop going after a mismatch, and the streamed code says which row
        // failed.
        EXPECT_STREQ(orviErrorString(static_cast<orvi_error>(row.code)), row.text) << row.code;
    }
}

// The rows sit on the band edges: 299 is still success and 300 already redirection, 599 is a
// server error and 600 is nothing. Informational statuses have no class here, so 100 and 199 get
// the same fallback as 0 and negative numbers.
TEST(ErrorStrings, HttpStatusClasses) {
    const struct {
        int status;
        const char *text;
    } rows[] = {
        {200, "HTTP Status 2xx (Success)"}, {206, "HTTP Status 2xx (Success)"}, {299, "HTTP Status 2xx (Success)"},
        {300, "HTTP Status 3xx (Redirection)"}, {404, "HTTP Status 4xx (Client Error)"},
        {500, "HTTP Status 5xx (Server Error)"}, {599, "HTTP Status 5xx (Server Error)"},
        {600, "Unrecognised orvi_http_status"}, {199, "Unrecognised orvi_http_status"},
        {100, "Unrecognised orvi_http_status"}, {0, "Unrecognised orvi_http_status"},
        {-200, "Unrecognised orvi_http_status"},
    };
    for (const auto &row : rows) EXPECT_STREQ(orviHTTPStatusString(row.status), row.text) << row.status;
}

// A description is the code's text, then ". ", then the message. Platform codes follow the same
// pattern, so 100002 with "x" gives "Platform Status. x".
TEST(ErrorObjects, DescriptionAlwaysHasTheSeparator) {
    EXPECT_EQ(describeError(*createOrviError(ORVI_TIMEOUT, "M")), "Timeout. M");
    // An empty message still leaves the full stop and the trailing space, which code comparing
    // whole descriptions has to expect.
    EXPECT_EQ(describeError(*createOrviError(ORVI_TIMEOUT, "")), "Timeout. ");
    EXPECT_EQ(describeError(*createOrviError(static_cast<orvi_error>(100002), "x")), "Platform Status. x");
    // The HTTP error keeps the number and the message in separate fields, and detail starts out
    // empty.
    OrviHTTPErrorPtr http = createOrviHTTPError(503, "Service Unavailable");
    EXPECT_EQ(http->status, 503);
    EXPECT_EQ(http->message, "Service Unavailable");
    EXPECT_TRUE(http->detail.empty());
}

// The text is compared in full, so a version change has to be made here too.
TEST(Version, IsConstantBeforeAnyEngine) { EXPECT_STREQ(orviVersion(), "1.3.0.000"); }

}  // namespace
