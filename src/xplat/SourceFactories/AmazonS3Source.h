// The body of an S3 multipart request: a part's bytes unchanged, or the CompleteMultipartUpload
// document over an empty inner source. Made by AmazonS3SourceFactory; owned by its request;
// one thread at a time.
#pragma once

#include "MimeSources.h"

class AmazonS3Source : public MimeSources {
public:
    AmazonS3Source(DataSourcePtr inner, std::string filePath) : MimeSources(std::move(inner), std::move(filePath)) {}
    ~AmazonS3Source() override = default;

    std::string getContentType() override { return kOctetStreamContentType; }
    std::string getPreamble() override { return _bodyText; }
    std::string getEpilogue() override { return std::string(); }

    // Set right after the source is made, before anything asks for its size or data.
    void setBodyText(std::string text) { _bodyText = std::move(text); }

private:
    std::string _bodyText;
};
