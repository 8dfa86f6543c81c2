// The answer of a proxy script ("PROXY host:port; DIRECT", ...) reduced to the proxy to use.
#include <cstdint>
#include <string>

#include "WinInetUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string answer(reinterpret_cast<const char *>(data), size);
  std::string proxy;
  WinInetUtils::parseProxyAnswer(answer, proxy);
  if (proxy.size() > answer.size()) __builtin_trap();
  return 0;
}
