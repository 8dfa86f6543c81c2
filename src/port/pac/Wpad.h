// Web proxy auto-discovery by DNS: the script is looked for at http://wpad.<domain>/wpad.dat for the
// host's search domain and each parent domain down to the registrable domain (never above it, so a
// wpad.<public suffix> host is never asked). DHCP is not asked: it always answers "not found".
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvi_pac {

// The search domain: the first domain of the last "search" or "domain" line of the resolver's
// configuration (resolvConfPath), else the domain part of this host's name; lower case, no trailing dot.
std::string searchDomain(const std::string &resolvConfPath = "/etc/resolv.conf");

// "wpad.a.b.example.com", "wpad.b.example.com", "wpad.example.com" for a.b.example.com; nothing for a
// public suffix or a single label. At most 8 names.
std::vector<std::string> wpadCandidates(const std::string &domain);

// The script URLs of the candidates whose names resolve (within timeoutMs each), in order.
// resolve defaults to the system resolver.
std::vector<std::string> discoverWpadUrls(
    uint32_t timeoutMs, const std::function<std::string(const std::string &, uint32_t)> &resolve = nullptr,
    const std::string &resolvConfPath = "/etc/resolv.conf");

}  // namespace orvi_pac

#if defined(ORVI_TEST_HOOKS)
// Test-only: discovery uses this search domain instead of the machine's ("" none: nothing is asked;
// nullptr restores the machine's), so tests never send a name query off the machine.
void OrviWpadTestSetSearchDomain(const char *domain);
#endif
