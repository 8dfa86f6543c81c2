// The engine's HTTP GET response cache: bodies of ranged GET responses keyed by URL and validators.
// Owned by the engine (absent when disabled); called from worker threads (getData before a chunk request
// is sent), WinHTTP callback threads (putData as a response arrives) and host threads (clear).
#pragma once

#include <cstdint>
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
    // The largest body that putData stores (0 when nothing is stored): a request collects a response's
    // body up to this size and offers it once the response has completed.
    virtual uint64_t getMaxEntrySize() const = 0;
};
