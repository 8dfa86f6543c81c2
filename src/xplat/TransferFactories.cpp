// The transfer factories of the engine's start operations: a new callback handler per transfer,
// then the transfer of the right class on the engine's shared connection.
#include "TransferFactories.h"

#include <string>

#include "ClientCallbackHandler.h"
#include "OrviEngineImpl.h"
#include "transfers/ChunkedDownload.h"
#include "transfers/ChunkedUpload.h"
#include "transfers/SerialTransfer.h"

namespace {

// Building a std::string from a null pointer is undefined, so a null argument becomes an empty
// string here. The transfers therefore cannot tell a null url or path from an empty one.
std::string text(const char *value) { return value ? std::string(value) : std::string(); }

// Ties the engine's handle and callbacks to the userData of one start call. A handler of its own
// per transfer keeps one transfer's userData apart from another's. The engine must not be null.
ClientCallbackHandlerPtr newHandler(OrviEngineImpl *engine, void *userData) {
    return std::make_shared<ClientCallbackHandler>(handleOfEngine(engine), engine->getCallbacks(), userData);
}

}  // namespace

// Uses the ChunkedDownload constructor that takes no file path, which is what sets this apart from
// createDownloadTransfer.
std::shared_ptr<WorkProvider> createDownloadToMemoryTransfer(OrviEngineImpl *engine, const char *url,
                                                             int chunkingMode, int priority, void *userData) {
    ClientCallbackHandlerPtr handler = newHandler(engine, userData);
    return std::make_shared<ChunkedDownload>(engine, engine->getSharedConnection(), text(url), chunkingMode, priority,
                                             handler);
}

// A firstByte of 100 with length 0 asks for byte 100 to the end; 0 and 0 make an unset range,
// which stands for the whole resource.
std::shared_ptr<WorkProvider> createRangeDownloadToMemoryTransfer(OrviEngineImpl *engine, const char *url,
                                                                  uint64_t firstByte, uint64_t length,
                                                                  int chunkingMode, int priority, void *userData) {
    ClientCallbackHandlerPtr handler = newHandler(engine, userData);
    // Held by its concrete type because WorkProvider has no setByteRange.
    std::shared_ptr<ChunkedDownload> transfer = std::make_shared<ChunkedDownload>(
        engine, engine->getSharedConnection(), text(url), chunkingMode, priority, handler);
    // Set before the transfer is returned, so no scheduler can ask it for work while the range is
    // still missing.
    transfer->setByteRange(OrviRange(firstByte, length));
    return transfer;
}

// The chunking mode and priority go through unchecked, and a null filePath arrives as an empty
// path.
std::shared_ptr<WorkProvider> createDownloadTransfer(OrviEngineImpl *engine, const char *url, const char *filePath,
                                                     int chunkingMode, int priority, void *userData) {
    ClientCallbackHandlerPtr handler = newHandler(engine, userData);
    return std::make_shared<ChunkedDownload>(engine, engine->getSharedConnection(), text(url), text(filePath),
                                             chunkingMode, priority, handler);
}

// The one factory that builds a SerialTransfer. The caller has no say in chunking; the default
// mode is passed.
std::shared_ptr<WorkProvider> createSendRequestTransfer(OrviEngineImpl *engine, int verb, const char *url,
                                                        int priority, bool acceptGzip, void *userData) {
    ClientCallbackHandlerPtr handler = newHandler(engine, userData);
    return std::make_shared<SerialTransfer>(engine, engine->getSharedConnection(), verb, text(url),
                                            ORVI_CHUNKING_DEFAULT, priority, acceptGzip, handler);
}

// The verb is the caller's choice and is handed on unchecked, as are the chunking mode and the
// priority.
std::shared_ptr<WorkProvider> createUploadTransfer(OrviEngineImpl *engine, int verb, const char *url,
                                                   const char *filePath, int chunkingMode, int priority,
                                                   void *userData) {
    ClientCallbackHandlerPtr handler = newHandler(engine, userData);
    return std::make_shared<ChunkedUpload>(engine, engine->getSharedConnection(), verb, text(url), text(filePath),
                                           chunkingMode, priority, handler);
}

// Same class as the file upload, told apart by the empty path. Chunking is fixed to never, which
// is why this factory takes no chunking mode.
std::shared_ptr<WorkProvider> createUploadFromMemoryTransfer(OrviEngineImpl *engine, int verb, const char *url,
                                                             int priority, void *userData) {
    ClientCallbackHandlerPtr handler = newHandler(engine, userData);
    return std::make_shared<ChunkedUpload>(engine, engine->getSharedConnection(), verb, text(url), std::string(),
                                           ORVI_CHUNKING_NEVER, priority, handler);
}
