// Response header values as the library reads them: Content-Length numbers, ETag recording by the
// S3 adapter; input is "name\0value".
#include <cstdint>
#include <string>

#include "AmazonS3SourceFactory.h"
#include "OrviHttpUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t split = input.find('\0');
  const std::string name = split == std::string::npos ? std::string("ETag") : input.substr(0, split);
  const std::string value = split == std::string::npos ? input : input.substr(split + 1);
  uint64_t number = 0;
  if (OrviHttpUtils::parseDecimal(value, number) && value.empty()) __builtin_trap();
  AmazonS3SourceFactory s3;
  for (int part = 0; part < 3; ++part)
    s3.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, part, 200, HeaderPair(name, value));
  const std::string document = s3.buildCompleteDocument();
  if (document.size() > 3 * value.size() + 256) __builtin_trap();
  return 0;
}
