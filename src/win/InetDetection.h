// WinINet's script-location detection and the loading of the auto-proxy library, behind plain types:
// WinINet's declarations clash with WinHTTP's, so they stay in InetDetection.cpp, which includes no other
// platform header. Thread-safe (each call is one platform call).
#pragma once

namespace InetDetection {

// DetectAutoProxyUrl: the script location into buffer (length bytes); false with the thread's last error set.
bool detectAutoProxyUrl(char *buffer, unsigned long length, unsigned long flags);
// LoadLibraryW of a module named in ASCII: its handle, or null with the last error set.
void *loadLibrary(const char *name);
// GetProcAddress: an entry point of the module, or null with the last error set.
void *getProcAddress(void *module, const char *name);

}  // namespace InetDetection
