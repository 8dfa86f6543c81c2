// The body of a sync-service request: a part's bytes unchanged, or the finalize document over an
// empty inner source. Made by SyncServiceSourceFactory; owned by its request; one thread at a time.
#pragma once

#include "MimeSources.h"

class SyncServiceSource : public MimeSources {
public:
    SyncServiceSource(DataSourcePtr inner, std::string filePath) : MimeSources(std::move(inner), std::move(filePath)) {}
    ~SyncServiceSource() override = default;

    std::string getContentType() override { return kOctetStreamContentType; }
    std::string getPreamble() override { return _bodyText; }
    std::string getEpilogue() override { return std::string(); }

    // Set right after the source is made, before anything asks for its size or data.
    void setBodyText(std::string text) { _bodyText = std::move(text); }

private:
    std::string _bodyText;
};
