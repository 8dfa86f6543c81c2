// The S3 adapter's reading of server documents: the initiate answer's UploadId and the complete
// answer's <Error> document.
#include <cstdint>
#include <string>

#include "AmazonS3SourceFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string answer(reinterpret_cast<const char *>(data), size);
  AmazonS3SourceFactory s3;
  bool complete = false;
  if (s3.processInitialResponse(200, answer, complete)) {
    if (s3.getUploadId().empty() || s3.getUploadId().size() > answer.size()) __builtin_trap();
  }
  std::string reason;
  if (!s3.processFinaliseResponse(200, answer, reason) && (reason.empty() || reason.size() > 1024)) __builtin_trap();
  return 0;
}
