// The engine's record of the host's callbacks: one atomic slot per callback, all NULL at first.
// Register exports store into a slot from host threads while workers load from it; each
// access is one whole pointer, and a registration applies to the callbacks made after it.
#pragma once

#include <atomic>

#include "orvi.h"

struct orvi_callbacks {
    std::atomic<::responseBodyCallback> responseBodyCallback{nullptr};
    std::atomic<::errorCallback> errorCallback{nullptr};
    std::atomic<::requestBodyCallback> requestBodyCallback{nullptr};
    std::atomic<::requestBodyContentLengthCallback> requestBodyContentLengthCallback{nullptr};
    std::atomic<::completionCallback> completionCallback{nullptr};
    std::atomic<::statusLineCallback> statusLineCallback{nullptr};
    std::atomic<::cancellationCallback> cancellationCallback{nullptr};
    std::atomic<::pausedCallback> pausedCallback{nullptr};
    std::atomic<::progressCallback> progressCallback{nullptr};
    std::atomic<::requestHeaderCallback> requestHeaderCallback{nullptr};
    std::atomic<::responseHeaderCallback> responseHeaderCallback{nullptr};
    std::atomic<::addParametersCallback> addParametersCallback{nullptr};
    std::atomic<::monitorCallback> monitorCallback{nullptr};
    std::atomic<::sslCertificatePolicyCallback> sslCertificatePolicyCallback{nullptr};
    std::atomic<::setTimeoutCallback> setTimeoutCallback{nullptr};
    std::atomic<::addChunkHeaderCallback> addChunkHeaderCallback{nullptr};
    std::atomic<::chunkErrorRetryCallback> chunkErrorRetryCallback{nullptr};
    std::atomic<::setServerTypeCallback> setServerTypeCallback{nullptr};
};
