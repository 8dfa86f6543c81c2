// Error objects shared by reference-counted pointer between the request that detects a
// failure, the transfer that keeps the first one, and the callback handler that reports it.
// Written only by their creator before they are shared; read-only afterwards.
#pragma once

#include <memory>
#include <string>

#include "orvi.h"

class OrviError {
public:
    OrviError(orvi_error code, std::string message) : code(code), message(std::move(message)) {}
    orvi_error code;
    std::string message;
};

class OrviHTTPError {
public:
    OrviHTTPError(int status, std::string message) : status(status), message(std::move(message)) {}
    int status;
    std::string message;
    std::string detail;  // the failed response's body text, stored by the creating request
};

typedef std::shared_ptr<OrviError> OrviErrorPtr;
typedef std::shared_ptr<OrviHTTPError> OrviHTTPErrorPtr;

const char *errorCodeString(int code);
// The code's text, ". ", then the message.
std::string describeError(const OrviError &error);
OrviErrorPtr createOrviError(orvi_error code, const std::string &message);
OrviHTTPErrorPtr createOrviHTTPError(int status, const std::string &message);
// The class text of an HTTP status (orviHTTPStatusString).
const char *httpStatusClassString(int status);
