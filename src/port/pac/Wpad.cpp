/*
 * Turns the machine's DNS search domain into a short list of proxy-script URLs. A domain is taken
 * from the resolver configuration or the host name, cleaned, and expanded into candidate names
 * that stop at the registrable domain; a URL is kept only for a name that resolves. An empty
 * string stands for "no domain" between these steps, so a failure early on ends in an empty list
 * and not in an error. The public suffix list is loaded once and shared by later calls.
 */
#include "Wpad.h"

#include <libpsl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>

#include "PacEngine.h"

namespace orvi_pac {

namespace {

const size_t kMaxCandidates = 8;
const size_t kMaxLine = 4096;
const size_t kMaxLines = 1024;
const size_t kMaxDomain = 253;

// "Corp.Example.COM." becomes "corp.example.com". A name that is too long or holds another
// character, such as "_", is dropped whole, because a shortened name would be a different domain.
std::string normalised(std::string domain) {
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  for (char &ch : domain) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (domain.size() > kMaxDomain) return std::string();
  for (char ch : domain)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.')) return std::string();
  return domain;
}

const psl_ctx_t *suffixes() {
  // The newest list on the machine (Debian's publicsuffix package) or the one built into libpsl; never freed.
  static const psl_ctx_t *psl = []() {
    const psl_ctx_t *latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return psl;
}

#if defined(ORVI_TEST_HOOKS)
std::mutex g_testDomainLock;  // guards the two below; a leaf lock
bool g_testDomainSet = false;
std::string g_testDomain;
#endif

std::string discoveryDomain(const std::string &resolvConfPath) {
#if defined(ORVI_TEST_HOOKS)
  {
    std::lock_guard<std::mutex> guard(g_testDomainLock);
    if (g_testDomainSet) return g_testDomain;
  }
#endif
  return searchDomain(resolvConfPath);
}

}  // namespace

std::string searchDomain(const std::string &resolvConfPath) {
  std::string found;
  std::ifstream in(resolvConfPath);
  std::string line;
  size_t lines = 0;
  while (in && lines++ < kMaxLines) {
    line.clear();
    char ch;
    // The tail of an overlong line is still read and thrown away; otherwise it would be parsed as
    // a line of its own.
    while (in.get(ch) && ch != '\n')
      if (line.size() < kMaxLine) line.push_back(ch);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string rest = line.substr(start);
    for (const char *keyword : {"search", "domain"}) {
      const size_t n = std::strlen(keyword);
      if (rest.compare(0, n, keyword) != 0 || rest.size() == n || (rest[n] != ' ' && rest[n] != '\t')) continue;
      const size_t first = rest.find_first_not_of(" \t", n);
      if (first == std::string::npos) continue;
      const size_t end = rest.find_first_of(" \t#;", first);
      // A later match overwrites an earlier one, so the last line wins; "search a.com b.com" gives
      // "a.com".
      found = rest.substr(first, end == std::string::npos ? std::string::npos : end - first);
    }
  }
  found = normalised(found);
  if (!found.empty()) return found;
  char host[256] = {};
  // The buffer starts zeroed and its last byte is kept out of reach, so even a cut host name stays
  // terminated for strchr.
  if (gethostname(host, sizeof(host) - 1) != 0) return std::string();
  const char *dot = std::strchr(host, '.');
  return dot ? normalised(dot + 1) : std::string();
}

std::vector<std::string> wpadCandidates(const std::string &domainIn) {
  std::vector<std::string> out;
  std::string domain = normalised(domainIn);
  if (domain.empty() || domain.find('.') == std::string::npos) return out;
  const char *registrable = psl_registrable_domain(suffixes(), domain.c_str());
  if (!registrable) return out;
  // libpsl returns a pointer into the text of domain, which the loop below reassigns, so the floor
  // must be copied first.
  const std::string floor(registrable);
  while (out.size() < kMaxCandidates) {
    out.push_back("wpad." + domain);
    if (domain == floor) break;
    const size_t dot = domain.find('.');
    if (dot == std::string::npos) break;
    domain = domain.substr(dot + 1);
  }
  return out;
}

std::vector<std::string> discoverWpadUrls(uint32_t timeoutMs,
                                          const std::function<std::string(const std::string &, uint32_t)> &resolve,
                                          const std::string &resolvConfPath) {
  std::vector<std::string> urls;
  for (const std::string &name : wpadCandidates(discoveryDomain(resolvConfPath))) {
    // The timeout is handed to each lookup anew, so the waits of up to kMaxCandidates names can
    // add up.
    const std::string ip = resolve ? resolve(name, timeoutMs) : systemPacHost().resolve(name, timeoutMs);
    if (!ip.empty()) urls.push_back("http://" + name + "/wpad.dat");
  }
  return urls;
}

}  // namespace orvi_pac

#if defined(ORVI_TEST_HOOKS)
void OrviWpadTestSetSearchDomain(const char *domain) {
  std::lock_guard<std::mutex> guard(orvi_pac::g_testDomainLock);
  orvi_pac::g_testDomainSet = domain != nullptr;
  orvi_pac::g_testDomain = domain ? domain : "";
}
#endif
