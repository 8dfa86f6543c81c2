// The engine's HTTP GET response cache: bodies of ranged GET responses keyed by URL and validators.
// Owned by the engine (absent when disabled); called from worker threads (getData before a chunk request
// is sent), WinHTTP callback threads (putData as a response arrives) and host threads (clear).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "HeaderList.h"
#include "Work.h"

// The validators a request hands to a lookup: the transfer's ETag and Last-Modified texts (either may be
// empty). Non-owning: the texts must outlive the record.
struct CacheValidators {
    CacheValidators(const std::string &eTag, const std::string &lastModified)
        : eTag(eTag), lastModified(lastModified) {}
    const std::string &eTag;
    const std::string &lastModified;
};

class HttpGetCache {
public:
    virtual ~HttpGetCache() {}
    // The range's length when a stored body covers the range, else 0.
    virtual uint32_t getDataSize(const std::string &uri, const CacheValidators &validators,
                                 const OrviNumberedRange &range) = 0;
    // 0 served, 1 not served, 2 range does not fit the buffer, 3 no database.
    virtual int32_t getData(const std::string &uri, const CacheValidators &validators, const OrviNumberedRange &range,
                            uint8_t *buffer, uint32_t bufferSize) = 0;
    // 0 offered to the database, 3 no database, 4 not cacheable.
    virtual int32_t putData(const std::string &uri, const HeaderList &headers, const uint8_t *data,
                            uint32_t length) = 0;
    virtual bool isCacheable(const std::string &uri, const HeaderList &headers) = 0;
    virtual void clear() = 0;
    // The largest body that is stored (0 when nothing is stored).
    virtual uint64_t getMaxEntrySize() const = 0;

    // A body stored block by block as it arrives, so that nobody holds it whole: beginStore reserves an
    // entry for a cacheable response of announced length that no lookup finds (0: nothing is stored);
    // appendStore writes the next block (false: the entry is gone); commitStore makes it visible when
    // every announced byte arrived, dropStore removes it. Every non-zero entry ends in commitStore or
    // dropStore.
    virtual uint64_t beginStore(const std::string &uri, const HeaderList &headers) = 0;
    virtual bool appendStore(uint64_t entry, const uint8_t *data, uint32_t length) = 0;
    virtual void commitStore(uint64_t entry) = 0;
    virtual void dropStore(uint64_t entry) = 0;

    // Serves a range in blocks of at most blockSize bytes through block: deliver is called with each,
    // without a lock of the cache held, and stops the reading by returning false. Codes as getData, and
    // 5 when reading failed after a part of the range was delivered.
    virtual int32_t readData(const std::string &uri, const CacheValidators &validators, const OrviNumberedRange &range,
                             uint8_t *block, uint32_t blockSize,
                             const std::function<bool(const uint8_t *data, uint32_t length)> &deliver) = 0;
};
