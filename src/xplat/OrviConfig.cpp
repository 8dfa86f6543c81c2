/*
 * Turns the host's settings into a record in which each word is either accepted or replaced by its
 * default, without reporting what was replaced. normaliseConfig starts from defaultConfig and
 * overwrites it word by word through the small range and flag helpers. The one allocation is the
 * copy of the data folder, which freeConfigDataFolder releases.
 */
#include "OrviConfig.h"

#include <cstring>

namespace {
// A range-tested word keeps its default outside [low, high].
uint32_t inRange(uint32_t value, uint32_t low, uint32_t high, uint32_t fallback) {
    // Values outside the range are not clamped: 2000 for maxActiveTransfers gives the default 4,
    // not the limit 1024.
    return value >= low && value <= high ? value : fallback;
}
uint64_t inRange64(uint64_t value, uint64_t low, uint64_t high, uint64_t fallback) {
    return value >= low && value <= high ? value : fallback;
}
// A flag is 1 only when the word is exactly 1.
uint32_t flag(uint32_t value) { return value == 1u ? 1u : 0u; }
}  // namespace

orvi_config defaultConfig() {
    orvi_config c;
    // Zeroing first means that a word without an assignment below reads as 0.
    std::memset(&c, 0, sizeof(c));
    c.activeQueuePolicy = 0;
    c.maxActiveTransfers = 4;
    c.minWorkerThreads = 2;
    c.maxWorkerThreads = 16;
    c.chunkSize = 2097152;
    c.httpGetCacheMaxBytes = 536870912;
    c.progressIntervalMs = 2000;
    c.chunkedUploadsByDefault = 0;
    c.chunkedDownloadsByDefault = 1;
    c.adaptiveStrategy = 1;
    c.httpGetCacheEnabled = 1;
    c.initialWorkerThreads = 8;
    c.keepAlive = 0;
    c.timeoutBaseSeconds = 30;
    c.dataFolder = nullptr;
    c.tryResumableTransfer = 1;
    return c;
}

orvi_config normaliseConfig(const orvi_config *client) {
    const orvi_config d = defaultConfig();
    if (client == nullptr) return d;
    orvi_config c = d;
    c.activeQueuePolicy = client->activeQueuePolicy <= 1u ? client->activeQueuePolicy : d.activeQueuePolicy;
    c.maxActiveTransfers = inRange(client->maxActiveTransfers, 1, 1024, d.maxActiveTransfers);
    c.maxWorkerThreads = inRange(client->maxWorkerThreads, 1, 64, d.maxWorkerThreads);
    // The settled maximum is the upper bound here, so it has to be computed first. With a maximum
    // of 8, a requested minimum of 9 falls back to 2.
    c.minWorkerThreads = inRange(client->minWorkerThreads, 1, c.maxWorkerThreads, d.minWorkerThreads);
    c.chunkSize = inRange64(client->chunkSize, 1, 52428800ull, d.chunkSize);
    c.httpGetCacheMaxBytes = inRange64(client->httpGetCacheMaxBytes, 1, 4294967295ull, d.httpGetCacheMaxBytes);
    // Taken as given, because 0 has a meaning of its own: ORVIStrategy::isMonitorRecordDue then
    // never grants a record.
    c.progressIntervalMs = client->progressIntervalMs;
    c.chunkedUploadsByDefault = flag(client->chunkedUploadsByDefault);
    c.chunkedDownloadsByDefault = flag(client->chunkedDownloadsByDefault);
    c.tryResumableTransfer = flag(client->tryResumableTransfer);
    c.adaptiveStrategy = flag(client->adaptiveStrategy);
    c.httpGetCacheEnabled = flag(client->httpGetCacheEnabled);
    c.initialWorkerThreads = inRange(client->initialWorkerThreads, 1, 64, d.initialWorkerThreads);
    c.keepAlive = flag(client->keepAlive);
    c.timeoutBaseSeconds = client->timeoutBaseSeconds;
    c.dataFolder = nullptr;
    if (client->dataFolder != nullptr && client->dataFolder[0] != '\0') {
        const size_t n = std::strlen(client->dataFolder);
        // The record gets its own copy, terminator included, so the host may release its string
        // after the call.
        char *copy = new char[n + 1];
        std::memcpy(copy, client->dataFolder, n + 1);
        c.dataFolder = copy;
    }
    return c;
}

void freeConfigDataFolder(orvi_config &config) {
    // Deleting null does nothing, and clearing the pointer makes a second call on the same record
    // harmless. A plain copy of the record shares this array, so only one of them may be passed
    // here.
    delete[] config.dataFolder;
    config.dataFolder = nullptr;
}
