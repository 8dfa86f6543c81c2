// Native (Unix) processes started from a Windows test program under Wine: Wine runs a Unix program given
// to CreateProcess but hands back no process handle, so such a process reports through files in a folder
// under $ORVI_WINE_UNIX_TMP (else /tmp), which the caller of the test programs also cleans up. Windows
// code reaches those folders through drive Z:, which Wine maps to "/".
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace orvitest {

// The Windows form of a Unix path.
inline std::string onZ(const std::string &unixPath) { return "Z:" + unixPath; }
// Whether the Unix path exists.
bool existsNative(const std::string &unixPath);
// Starts "/bin/sh -c script" natively without waiting for it; false when it could not be started.
bool runNative(const std::string &script);
// A new Unix folder <base>/<prefix><random>; empty on failure.
std::string makeNativeFolder(const std::string &prefix);

// Polls condition every 50 ms for at most that many milliseconds.
template <class Condition>
bool waitUntil(Condition condition, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace orvitest
