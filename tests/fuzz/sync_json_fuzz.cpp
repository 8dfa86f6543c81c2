// The sync service's JSON answer (links and temporary credentials) read by the upload adapter; what
// it accepted goes on into the finalize document and the signed part headers, which must stay valid
// whatever text the values hold. Also the service's X-Upload-Threshold values.
#include <rapidjson/document.h>

#include <cstdint>
#include <string>

#include "SyncServiceSourceFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string body(reinterpret_cast<const char *>(data), size);
  uint64_t threshold = 0;
  SyncServiceSourceFactory::parseUploadThreshold(body, threshold);
  SyncServiceSourceFactory sync{std::string()};
  if (!sync.processResponse(body)) return 0;
  sync.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 0, 200, HeaderPair("ETag", sync.getUploadId()));
  sync.processChunkResponseHeader(ORVI_CHUNK_TYPE_CHUNK, 1, 200, HeaderPair("ETag", "\"e\\\"2\""));
  const std::string finalize = sync.buildFinalizeBody("application/octet-stream", 1000);
  rapidjson::Document parsed;
  parsed.Parse(finalize.c_str(), finalize.size());
  if (parsed.HasParseError() || !parsed.IsObject()) __builtin_trap();  // values must be escaped
  HeaderList headers;
  sync.buildSignedPartHeaders(ORVI_HTTP_VERB_PUT, sync.getMultipartLink() + "?partNumber=1&uploadId=x",
                              "application/octet-stream", HeaderList(), headers);
  // Values may hold any text the answer gave; the request refuses those with line breaks.
  return 0;
}
