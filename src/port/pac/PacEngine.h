// Runs a proxy auto-configuration script: FindProxyForURL(url, host) in an embedded JavaScript engine
// (duktape), with the standard helper functions. Every evaluation gets a heap of its own, bounded in memory
// and in time (the clock checks run inside the interpreter and bound the name look-ups the script makes),
// so a script cannot keep or leak state from one call to the next. Stateless; any thread, concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace orvi_pac {

// What the helper functions ask of the system; tests replace parts of it.
struct PacHost {
  // dnsResolve: the host's first IPv4 address as text, "" when it does not resolve within timeoutMs.
  std::function<std::string(const std::string &host, uint32_t timeoutMs)> resolve;
  // myIpAddress: this machine's address as text.
  std::function<std::string()> myIpAddress;
  // The current time (seconds since 1970).
  std::function<std::time_t()> now;
};

// The system's answers: getaddrinfo on a bounded helper thread, the first non-loopback IPv4 address of
// an interface that is up (else 127.0.0.1), and time().
const PacHost &systemPacHost();

struct PacLimits {
  uint32_t timeMs = 5000;                    // the whole evaluation, compilation and look-ups included
  size_t memoryBytes = 32u << 20;            // the heap
  size_t scriptBytes = 1u << 20;             // the script's text
  uint32_t lookupMs = 2000;                  // one name look-up, within what is left of timeMs
};

enum class PacStatus {
  Ok,           // answer holds FindProxyForURL's text
  ScriptError,  // the script did not compile, threw, has no FindProxyForURL, or returned no text
  Timeout,      // the time limit ran out
  OutOfMemory,  // the heap limit ran out
  TooLarge,     // the script is above scriptBytes
};

struct PacResult {
  PacStatus status = PacStatus::ScriptError;
  std::string answer;  // bounded to 64 KiB
  std::string error;   // a short description for logs (never the script's text)
};

PacResult evaluatePac(const std::string &script, const std::string &url, const std::string &host,
                      const PacLimits &limits = PacLimits(), const PacHost &system = systemPacHost());

// One item of a script's answer.
struct PacItem {
  enum Kind { Direct, Proxy } kind = Direct;
  std::string hostPort;  // for Proxy: "host:port" (the port as given; ":80" added when missing)
};

// The usable items of an answer in order: "DIRECT" and "PROXY host[:port]" (keywords in any case; items
// separated by ";"); SOCKS, HTTPS and anything else are skipped. Bounded to 32 items.
std::vector<PacItem> parsePacAnswer(const std::string &answer);

// The URL a script is given for a target: https URLs are reduced to scheme://host[:port]/ and user
// information is removed from every URL (a text that is not a URL is returned unchanged).
std::string scriptUrlFor(const std::string &targetUrl);

}  // namespace orvi_pac
