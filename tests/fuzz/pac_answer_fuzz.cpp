// The answer of a proxy script ("PROXY host:port; DIRECT", ...): the items the resolver uses, and the
// first proxy the engine takes from it.
#include <cstdint>
#include <string>

#include "PacEngine.h"
#include "WinInetUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string answer(reinterpret_cast<const char *>(data), size);
  const std::vector<orvi_pac::PacItem> items = orvi_pac::parsePacAnswer(answer);
  if (items.size() > 32) __builtin_trap();
  for (const auto &item : items)
    if (item.kind == orvi_pac::PacItem::Proxy && item.hostPort.empty()) __builtin_trap();
  std::string proxy;
  WinInetUtils::parseProxyAnswer(answer, proxy);
  if (proxy.size() > answer.size() + 3) __builtin_trap();
  return 0;
}
