// WPAD by DNS: the names asked for a search domain (never above the registrable domain), the search domain
// read from the resolver's configuration, and discovery for real in a network and mount namespace this test
// makes for itself: a hosts file names wpad.<test domain> as 127.0.0.1, and the test server answers there
// on port 80 with the script. Skipped, with the reason, where namespaces are not allowed.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "AutoProxy.h"
#include "Exchange.h"
#include "TestServer.h"
#include "Wpad.h"
#include "wininet.h"

using namespace orvitest;

// Each row lists the exact names in asking order: the full domain first, then one leading label
// fewer per step, ending at the registrable domain. dept.example.co.uk therefore stops at
// example.co.uk, since co.uk is a public suffix. Upper case and a trailing dot are normalised
// away, and a domain with an underscore gives no names at all. The longest row has twelve labels
// and would give eleven names; the cap keeps the first eight, which are the longest.
TEST(Wpad, CandidatesStopAtTheRegistrableDomain) {
  struct Case {
    const char *domain;
    std::vector<std::string> names;
  } cases[] = {
      {"lab.orvi.test", {"wpad.lab.orvi.test", "wpad.orvi.test"}},
      {"a.b.example.com", {"wpad.a.b.example.com", "wpad.b.example.com", "wpad.example.com"}},
      {"Example.COM.", {"wpad.example.com"}},
      {"dept.example.co.uk", {"wpad.dept.example.co.uk", "wpad.example.co.uk"}},
      {"co.uk", {}},  // a public suffix: nobody's own domain
      {"com", {}},
      {"localdomain", {}},
      {"", {}},
      {"bad_name.example.com", {}},
      {"a.b.c.d.e.f.g.h.i.j.example.com",
       {"wpad.a.b.c.d.e.f.g.h.i.j.example.com", "wpad.b.c.d.e.f.g.h.i.j.example.com", "wpad.c.d.e.f.g.h.i.j.example.com",
        "wpad.d.e.f.g.h.i.j.example.com", "wpad.e.f.g.h.i.j.example.com", "wpad.f.g.h.i.j.example.com",
        "wpad.g.h.i.j.example.com", "wpad.h.i.j.example.com"}},  // at most 8
  };
  for (const Case &c : cases) EXPECT_EQ(orvi_pac::wpadCandidates(c.domain), c.names) << c.domain;
}

TEST(Wpad, SearchDomainAndDiscoveryWithAScriptedResolver) {
  TempDir dir;
  const std::string conf = dir.path() + "/resolv.conf";
  struct Case {
    const char *text, *domain;
  } cases[] = {
      {"nameserver 10.0.0.1\nsearch Lab.Orvi.Test. other.test\n", "lab.orvi.test"},
      {"domain first.example\nsearch second.example\n", "second.example"},  // the last line wins
      {"search second.example\ndomain first.example\n", "first.example"},
      {"  search\tspaced.example  # comment\n", "spaced.example"},
      {"searchdomain x.example\n", ""},
  };
  for (const Case &c : cases) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before searchDomain opens it. Truncating removes the text of the row before.
    std::ofstream(conf, std::ios::trunc) << c.text;
    const std::string got = orvi_pac::searchDomain(conf);
    // An empty expectation means the answer depends on the machine, so that row can only show that
    // "searchdomain" is not taken for the keyword "search".
    if (*c.domain) {
      EXPECT_EQ(got, c.domain) << c.text;
    } else {
      EXPECT_NE(got, "x.example") << c.text;  // falls back to the host name's domain, whatever it is
    }
  }
  std::ofstream(conf, std::ios::trunc) << "search lab.orvi.test\n";
  std::vector<std::string> asked;
  // This resolver records each name and knows only wpad.orvi.test; an empty string says that a
  // name was not found. Discovery thus has to get past a failed first candidate.
  auto resolver = [&asked](const std::string &name, uint32_t) {
    asked.push_back(name);
    return name == "wpad.orvi.test" ? std::string("127.0.0.1") : std::string();
  };
  EXPECT_EQ(orvi_pac::discoverWpadUrls(100, resolver, conf), std::vector<std::string>{"http://wpad.orvi.test/wpad.dat"});
  // Both candidates are asked once, the longer one first, and nothing above orvi.test is tried.
  EXPECT_EQ(asked, (std::vector<std::string>{"wpad.lab.orvi.test", "wpad.orvi.test"}));
}

namespace {

// The child's exit status for refused namespaces. It has to differ from 0 (passed), 1 (a failed
// gtest run) and 127 (exec failed), because the parent tells the outcomes apart by this number
// alone.
const int kNoNamespaces = 77;

bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and IFF_UP is
  // added to them. If the read fails, the write is skipped, but the socket is still closed.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

// A bind mount covers the target path with the source file and leaves the target's own contents
// untouched. The target must already exist.
bool bindFile(const std::string &source, const char *target) {
  return mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

// Runs only as the child of WpadNamespace.FindsTheScriptByDns, inside its own namespaces.
TEST(WpadNamespace, Inner) {
  if (!std::getenv("ORVI_WPAD_INNER")) GTEST_SKIP() << "runs inside WpadNamespace.FindsTheScriptByDns only";
  // The order matters: the mounts are made private only after unshare, so the change stays in the
  // new namespace. With shared propagation, the bind mounts below could spread back to the host's
  // /etc.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "namespaces are not allowed here: %s\n", std::strerror(errno));
    // A skip here would make the child exit with 0, which the parent would read as a successful
    // discovery.
    std::exit(kNoNamespaces);
  }
  TempDir dir;
  // wpad.lab.orvi.test is left out on purpose of the hosts file, so the first candidate fails and
  // the second, wpad.orvi.test, is the one found.
  std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 wpad.orvi.test\n";
  std::ofstream(dir.path() + "/resolv.conf") << "search lab.orvi.test\noptions timeout:1 attempts:1\n";
  ASSERT_TRUE(loopbackUp());
  ASSERT_TRUE(bindFile(dir.path() + "/hosts", "/etc/hosts"));
  ASSERT_TRUE(bindFile(dir.path() + "/resolv.conf", "/etc/resolv.conf"));

  // The discovered URL carries no port, so the server has to listen on 80.
  TestServer wpad(TestServer::Tls::None, 80);
  wpad.route("/wpad.dat", [](const RecordedRequest &) {
    return Response::text(200, "function FindProxyForURL(url, host) { return 'PROXY corp-proxy.orvi.test:3128'; }");
  });

  char url[1024] = {};
  ASSERT_TRUE(DetectAutoProxyUrl(url, sizeof(url), PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A))
      << GetLastError();
  EXPECT_STREQ(url, "http://wpad.orvi.test/wpad.dat");
  // With DHCP alone the same set-up finds nothing, which shows that the success above came from
  // DNS.
  EXPECT_FALSE(DetectAutoProxyUrl(url, sizeof(url), PROXY_AUTO_DETECT_TYPE_DHCP));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_AUTODETECTION_FAILED);

  HINTERNET session = openSession();
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
  options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  ASSERT_TRUE(WinHttpGetProxyForUrl(session, u"http://origin.orvi.test/file", &options, &info)) << GetLastError();
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(narrow(info.lpszProxy, 256), "corp-proxy.orvi.test:3128");
  // WinHTTP hands the proxy string over to the caller, who frees it with GlobalFree.
  GlobalFree(info.lpszProxy);
  WinHttpCloseHandle(session);
  // The two detection calls and the proxy lookup together caused a single download of the script.
  ASSERT_EQ(wpad.requestCount(), 1u);
  EXPECT_EQ(wpad.requests()[0].header("Host"), "wpad.orvi.test");
}

TEST(WpadNamespace, FindsTheScriptByDns) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("ORVI_WPAD_INNER", "1", 1);
    // Starting the binary afresh gives the child a clean process, and the filter limits it to
    // Inner. The namespaces it enters do not affect the parent.
    execl("/proc/self/exe", "wpad_inner", "--gtest_filter=WpadNamespace.Inner", static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit avoids running exit handlers and flushing stdio buffers
    // copied from the parent.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal is ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "the namespace child died";
  if (WEXITSTATUS(status) == kNoNamespaces)
    GTEST_SKIP() << "network and mount namespaces are not allowed here (unshare failed)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the discovery inside the namespace failed (see its output above)";
}
