/*
 * Opens the path once, checks the open descriptor, then gathers chunks until end of file; one
 * status value steers the loop and decides whether the caller keeps the text.
 */
#include "ScriptFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace orvi_pac {

ScriptFileStatus readScriptFile(const std::string &path, size_t maxBytes, uint32_t timeMs, std::string &out) {
  out.clear();
  // c_str() ends at the first NUL, so a path holding one would open a shorter name.
  if (path.empty() || path.find('\0') != std::string::npos) return ScriptFileStatus::Missing;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeMs);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ScriptFileStatus::Missing : ScriptFileStatus::NotAFile;
  struct stat st{};
  ScriptFileStatus status = ScriptFileStatus::Ok;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = ScriptFileStatus::NotAFile;
  } else if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
    status = ScriptFileStatus::TooLarge;
  }
  char buffer[16384];
  while (status == ScriptFileStatus::Ok) {
    if (std::chrono::steady_clock::now() > deadline) {
      status = ScriptFileStatus::TooSlow;
      break;
    }
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // The retry passes the deadline check again, so repeated signals cannot prolong the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = ScriptFileStatus::NotAFile;
      break;
    }
    if (n == 0) break;
    // The fstat size is a snapshot and the file may grow: with maxBytes 20000, a total of 20000
    // passes, 20001 fails.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      status = ScriptFileStatus::TooLarge;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Drops chunks gathered before a failure.
  if (status != ScriptFileStatus::Ok) out.clear();
  return status;
}

}  // namespace orvi_pac
