// Local proxy-script files, read without ever blocking: the open does not wait (a FIFO or a device opens
// at once), only a regular file is read, and the read stops at a size and a time limit. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvi_pac {

enum class ScriptFileStatus {
  Ok,
  Missing,   // no such file or folder
  NotAFile,  // a FIFO, device, socket or folder, or the file cannot be opened or read
  TooLarge,  // more than maxBytes
  TooSlow,   // not read within timeMs
};

ScriptFileStatus readScriptFile(const std::string &path, size_t maxBytes, uint32_t timeMs, std::string &out);

}  // namespace orvi_pac
