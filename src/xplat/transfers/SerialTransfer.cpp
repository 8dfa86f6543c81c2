// The single-request transfer: one request, one final callback.
#include "SerialTransfer.h"

#include <exception>

#include <boost/algorithm/string/predicate.hpp>

#include "OrviHttpUtils.h"
#include "OrviLog.h"
#include "Request.h"

namespace {

// Chooses two things for the body verbs: the constructor switches the handler to progress from the
// request body, and createRequest asks the host for the body length.
bool hasBodyVerb(int verb) {
    return verb == ORVI_HTTP_VERB_PUT || verb == ORVI_HTTP_VERB_POST || verb == ORVI_HTTP_VERB_PATCH;
}

// Values outside 0..6 are sent as GET.
bool isIdempotentReadVerb(int verb) {
    return verb == ORVI_HTTP_VERB_GET || verb == ORVI_HTTP_VERB_HEAD || verb == ORVI_HTTP_VERB_OPTIONS ||
           verb < ORVI_HTTP_VERB_PUT || verb > ORVI_HTTP_VERB_PATCH;
}

}  // namespace

SerialTransfer::SerialTransfer(OrviEngine *engine, SharedConnection *connection, int verb, const std::string &url,
                               int chunkingMode, int priority, bool gzipWanted,
                               const ClientCallbackHandlerPtr &handler)
    : Transfer(engine, connection, url, chunkingMode, priority, handler), _verb(verb) {
    setGzipWanted(gzipWanted);
    // Set before any request exists, so no progress can be counted in the other mode first.
    if (handler && hasBodyVerb(verb)) handler->setProgressFromRequestBodyOnly();
}

SerialTransfer::~SerialTransfer() = default;

void SerialTransfer::setState(State state) {
    ORVI_ASSERT_HELD(_transferLock);
    // exchange hands back the old state in the same step, so a repeated setState(failed) is not
    // logged as a change.
    const int old = _state.exchange(state);
    if (old != state)
        ORVI_LOG(ORVI_LOG_DEBUG, "SerialTransfer::setState", "Serial transfer %u state %d -> %d", getToken(), old,
                 static_cast<int>(state));
}

// Hands out a work on every path: the real request from initial, otherwise a NullWork. The
// NullWork matters because callbacks are made only in onFinish, which needs a work to come back.
Work *SerialTransfer::getNextWork() {
    ScopedLock lock(_transferLock);
    Work *work = nullptr;
    try {
        // Tested before the state, so a transfer cancelled or failed while still queued never
        // builds its request.
        if (hasError() || isCancelled()) {
            setState(failed);
            work = new NullWork();
        } else if (getState() != initial) {
            const int state = getState();
            ORVI_LOG(ORVI_LOG_ERROR, "SerialTransfer::getNextWork", "WSerialTransfer::getNextWork: Unexpected state %d",
                     state);
            setError(createOrviError(ORVI_OPERATION_ERROR, "Unexpected state in getNextWork: " + std::to_string(state)));
            setState(failed);
            work = new NullWork();
        } else {
            // The state moves on only after the request is built. Until then it reads initial, and
            // isCancellable accepts a cancel for each verb.
            work = createRequest();
            setState(requesting);
        }
    } catch (const std::exception &e) {
        setError(createOrviError(ORVI_OPERATION_ERROR,
                                 std::string("getNextWork - Unexpected exception caught: ") + e.what()));
        setState(failed);
        // The placeholder goes out at once: it carries the transfer to its error callback without
        // waiting for the scheduler to ask again.
        delete work;
        work = new NullWork();
    } catch (...) {
        setError(createOrviError(ORVI_OPERATION_ERROR, "getNextWork: Unexpected Exception Thrown"));
        setState(failed);
        // Still null when createRequest itself threw, and deleting null does nothing. Otherwise
        // the unregistered request has no other owner.
        delete work;
        work = new NullWork();
    }
    // From here the list owns the work: cancel reaches it there, and removeActiveWork or the
    // destructor deletes it.
    addActiveWork(work);
    return work;
}

Work *SerialTransfer::createRequest() {
    Work *request = createHttpRequest(this, _verb, getUrl(), RequestOperation::sendRequest, std::string(), false,
                                      getCallbackHandler());
    if (hasBodyVerb(_verb)) {
        uint64_t length = 0;
        // Without a handler the length stays 0. An answer of 5000 with no range set makes the
        // progress total 5000.
        if (ClientCallbackHandlerPtr handler = getCallbackHandler()) handler->invokeRequestBodyContentLengthCallback(&length);
        setContentLength(length);
    }
    return request;
}

// Ends the transfer for a request and a NullWork alike. A registered work is deleted in here, so
// the caller must not touch it afterwards.
bool SerialTransfer::onFinish(Work *work) {
    ScopedLock lock(_transferLock);
    ClientCallbackHandlerPtr handler = getCallbackHandler();
    try {
        // setError also raises the cancelled flag, so the flag alone does not prove a cancel by
        // the host. wasCancelledDueToError sends those cases on to the error branch.
        if (handler) {
            // Made with _transferLock held and no lock of the handler (it calls the host outside its own).
            if (isCancelled() && !wasCancelledDueToError()) {
                handler->invokeCancellationCallback();
            } else if (OrviErrorPtr error = getError()) {
                handler->invokeErrorCallback(error);
            } else {
                handler->invokeCompletionCallback();
            }
        }
    } catch (const std::exception &e) {
        const std::string text = std::string("onFinish - Unexpected exception caught: ") + e.what();
        ORVI_LOG(ORVI_LOG_ERROR, "SerialTransfer::onFinish", "%s", text.c_str());
        if (handler) handler->invokeErrorCallback(createOrviError(ORVI_OPERATION_ERROR, text));
    } catch (...) {
        const std::string text = "onFinish - Unknown exception caught";
        ORVI_LOG(ORVI_LOG_ERROR, "SerialTransfer::onFinish", "%s", text.c_str());
        if (handler) handler->invokeErrorCallback(createOrviError(ORVI_OPERATION_ERROR, text));
    }
    // Set before the work is removed: getAvailableWorkCount reads without the lock, and in the
    // other order it could briefly see an unfinished transfer with no work out and report 1.
    setState(finished);
    removeActiveWork(work);
    return isFinished();
}

bool SerialTransfer::isFinished() {
    const bool done = getState() == finished;
    if (done && getActiveWorkCount() != 0)
        ORVI_LOG(ORVI_LOG_CRITICAL, "SerialTransfer::isFinished",
                 "Serial Transfer in finished state with non zero active work count: %d",
                 static_cast<int>(getActiveWorkCount()));
    return done;
}

unsigned SerialTransfer::getAvailableWorkCount() {
    switch (getState()) {
        case initial:
            return 1;
        case finished:
            return 0;
        default:
            // Covers requesting and failed. With no work out one more may be fetched, which
            // getNextWork answers with a NullWork; while one is out the answer is 0.
            return getActiveWorkCount() == 0 ? 1 : 0;
    }
}

bool SerialTransfer::isCancellable() {
    switch (getState()) {
        case initial:
            return true;
        case requesting:
            // A read can be stopped while its body is still arriving. A POST whose status has been
            // counted by filterHttpStatus is refused, because the server has already acted on it.
            // The count is read under _activeWorkLock while cancel holds _flagLock, so code
            // holding the former must not take the latter.
            return isIdempotentReadVerb(_verb) || getRespondedWorkCount() == 0;
        default:
            return false;
    }
}

void SerialTransfer::processResponseHeader(Work *request, const HeaderPair &header) {
    if (!boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentLength)) return;
    uint64_t length = 0;
    if (OrviHttpUtils::parseDecimal(header.second, length)) {
        setContentLength(length);
    } else {
        // Runs on a WinHTTP callback thread: an unreadable length only leaves the total unknown.
        ORVI_LOG(ORVI_LOG_WARN, "SerialTransfer::processResponseHeader", "Ignoring unreadable Content-Length: %s",
                 header.second.c_str());
    }
}
