// A request body made of a preamble text, an inner source's data and an epilogue text; the base
// of the bodies the upload adapters send. Owns its inner source. Owned by its request; one
// thread at a time.
#pragma once

#include <string>

#include "DataSource.h"

class MimeSources : public DataSource {
public:
    MimeSources(DataSourcePtr inner, std::string filePath);
    ~MimeSources() override = default;

    bool hasMoreData() override;
    // One piece per call: the preamble alone first, then the inner data, then the epilogue.
    bool read(void *buffer, uint64_t size, uint64_t &bytesRead) override;
    uint64_t getBytesRead() override;
    uint64_t getSize() override;
    bool isFirstPart() override { return _inner->isFirstPart(); }
    bool isLastPart() override { return _inner->isLastPart(); }
    std::string getMD5Checksum() override { return _inner->getMD5Checksum(); }
    int getError(std::string &message) override { return _inner->getError(message); }

    // Asked once each, on first use.
    virtual std::string getPreamble() = 0;
    virtual std::string getEpilogue() = 0;

    const std::string &getFilePath() const { return _filePath; }

private:
    void buildTexts();
    static uint64_t deliver(const std::string &text, uint64_t &delivered, void *buffer, uint64_t size);

    DataSourcePtr _inner;
    std::string _filePath;  // the file the body belongs to; kept for the adapters
    bool _textsBuilt = false;
    std::string _preamble;
    std::string _epilogue;
    uint64_t _preambleDelivered = 0;
    bool _innerFinished = false;
    uint64_t _epilogueDelivered = 0;
};
