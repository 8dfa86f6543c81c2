// The six transfer factories of the start operations. Each builds the transfer's callback
// handler and the transfer of the right class; called on the host's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "Work.h"

// A declaration is enough here, since the engine is passed by pointer; the factories call its
// methods without a null check.
class OrviEngineImpl;

// The result is not queued yet: it gets its token and its work once handed to
// WorkScheduler::addWorkProvider.
std::shared_ptr<WorkProvider> createDownloadToMemoryTransfer(OrviEngineImpl *engine, const char *url,
                                                             int chunkingMode, int priority, void *userData);
// Passing 0 for both firstByte and length downloads the whole resource, as without a range.
std::shared_ptr<WorkProvider> createRangeDownloadToMemoryTransfer(OrviEngineImpl *engine, const char *url,
                                                                  uint64_t firstByte, uint64_t length,
                                                                  int chunkingMode, int priority, void *userData);
// The strings are copied into std::string, so the host may free them after the call.
std::shared_ptr<WorkProvider> createDownloadTransfer(OrviEngineImpl *engine, const char *url, const char *filePath,
                                                     int chunkingMode, int priority, void *userData);
std::shared_ptr<WorkProvider> createUploadTransfer(OrviEngineImpl *engine, int verb, const char *url,
                                                   const char *filePath, int chunkingMode, int priority,
                                                   void *userData);
// Takes no chunking mode because this upload is created with chunking off.
std::shared_ptr<WorkProvider> createUploadFromMemoryTransfer(OrviEngineImpl *engine, int verb, const char *url,
                                                             int priority, void *userData);
// Takes no chunking mode either; the default is passed on.
std::shared_ptr<WorkProvider> createSendRequestTransfer(OrviEngineImpl *engine, int verb, const char *url,
                                                        int priority, bool acceptGzip, void *userData);
