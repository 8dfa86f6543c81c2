// Content-Range and Content-Length values: the parsers and the range check never fail on any text,
// and an accepted range always answers the request.
#include <cstdint>
#include <cstring>
#include <string>

#include "OrviHttpUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 16) return 0;
  uint64_t offset, length;
  std::memcpy(&offset, data, 8);
  std::memcpy(&length, data + 8, 8);
  offset %= 1ull << 40;  // keeps offset + length from wrapping, as real requests do
  length %= 1ull << 40;
  const std::string value(reinterpret_cast<const char *>(data + 16), size - 16);
  uint64_t first = 0, last = 0, number = 0;
  std::string total;
  OrviHttpUtils::parseDecimal(value, number);
  const bool parsed = OrviHttpUtils::parseContentRangeHeader(value, first, last, total);
  if (OrviHttpUtils::validateContentRangeHeader(value, offset, length) && parsed) {
    // An accepted range starts where asked and is never longer than asked.
    if (first != offset || last < first) __builtin_trap();
    if (length != 0 && last - first >= length) __builtin_trap();
  }
  return 0;
}
