// The desktop's proxy settings: GNOME's org.gnome.system.proxy read through GIO's GSettings (whichever
// backend the session uses: dconf on a desktop, GSETTINGS_BACKEND=keyfile or memory elsewhere), mapped onto
// what WinHTTP's current-user proxy configuration holds. One settings object for the process, read under
// its own leaf lock; any thread.
#pragma once

#include <string>

namespace orvi_pac {

struct DesktopProxySettings {
  bool autoDetect = false;    // mode "auto" without a script URL: WPAD
  std::string autoConfigUrl;  // mode "auto" with autoconfig-url
  std::string proxy;          // mode "manual": WinHTTP proxy list ("host:port" or "http=...;https=...")
  std::string bypass;         // mode "manual": ignore-hosts as a WinHTTP bypass list
};

// False when the schema is not installed, the settings backend cannot work (GLib's null backend, or dconf
// without a usable runtime folder), the mode is "none" (or unknown), or a manual mode names no http or https
// proxy; out is then left empty.
bool readDesktopProxySettings(DesktopProxySettings &out);

// Where what GLib says while the settings are read goes (one line each, any thread): never to the process's
// stderr. nullptr drops it.
void setDiagnosticSink(void (*sink)(const char *line));

// no_proxy or ignore-hosts entries as a bypass list of this layer's WinHTTP: "example.com", ".example.com" and
// "*.example.com" each as "example.com;*.example.com" (the name and all below it), other "*" patterns as they
// are, IP literals without brackets, address blocks ("127.0.0.0/8", "::1/128") as they are, "*" for
// everything; anything else is dropped.
std::string bypassFromIgnoreHosts(const char *const *hosts, size_t count);

}  // namespace orvi_pac
