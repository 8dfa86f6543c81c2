// Gzip and zlib decoding of response bodies through the filtered sink, fed in pieces whose sizes
// come from the input; the output is bounded by what a body may expand to in one step.
#include <cstdint>
#include <cstring>
#include <string>

#include "DataSink.h"

namespace {
class CountingSink : public DataSink {
 public:
  void finish() override {}
  void write(const void *, uint64_t length) override { bytes += length; }
  void getData(std::string &) override {}
  void reset() override { bytes = 0; }
  int getError(std::string &) override { return 0; }
  uint64_t bytes = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] * 37;
  auto *counter = new CountingSink();
  DataSinkPtr sink = createFilteredSink(DataSinkPtr(counter));
  for (size_t at = 1; at < size; at += piece) sink->write(data + at, std::min(piece, size - at));
  sink->finish();
  std::string message;
  sink->getError(message);
  return 0;
}
