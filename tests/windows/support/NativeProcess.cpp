#include "NativeProcess.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace orvitest {

bool existsNative(const std::string &unixPath) {
    std::error_code ec;
    return std::filesystem::exists(onZ(unixPath), ec);
}

bool runNative(const std::string &script) {
    std::string command = "/bin/sh -c \"" + script + "\"";
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // A Unix program can fail to start while Wine's prefix is still settling: try a few times.
    bool started = false;
    for (int attempt = 0; attempt < 10 && !started; ++attempt) {
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &process) != FALSE;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!started) return false;
    // For a Unix program Wine hands back no process handle, and its thread field then holds no handle of
    // ours: closing it would close whatever handle of this process has that value.
    if (process.hProcess) {
        CloseHandle(process.hProcess);
        if (process.hThread) CloseHandle(process.hThread);
    }
    return true;
}

std::string makeNativeFolder(const std::string &prefix) {
    const char *base = std::getenv("ORVI_WINE_UNIX_TMP");
    std::random_device random;
    const std::string dir =
        std::string(base && *base == '/' ? base : "/tmp") + "/" + prefix + std::to_string(random());
    std::error_code ec;
    std::filesystem::create_directories(onZ(dir), ec);
    return ec ? std::string() : dir;
}

}  // namespace orvitest
