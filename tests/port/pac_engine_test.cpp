// ctest-label: concurrency
// The PAC engine: the helper functions as tables (at a fixed clock), the evaluator's limits (time, memory,
// size) and failures, the parsing of answers and the URL a script sees; the helpers' answers are also
// compared with Debian's independent PAC evaluator (pactester from libpacparser) when it is installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PacEngine.h"
#include "PacHelpers.h"
#include "TestServer.h"

using namespace orvi_pac;

namespace {

// Wednesday 2025-03-19 14:30:15 UTC.
const std::time_t kFixedNow = 1742394615;

PacHost fixedHost() {
  PacHost host;
  host.resolve = [](const std::string &name, uint32_t) -> std::string {
    if (name == "intranet.example.com") return "10.1.2.3";
    if (name == "localhost") return "127.0.0.1";
    return std::string();
  };
  host.myIpAddress = []() { return std::string("192.168.7.9"); };
  host.now = []() { return kFixedNow; };
  return host;
}

std::string run(const std::string &body, const std::string &url = "http://www.example.com/a",
                const std::string &host = "www.example.com") {
  const std::string script = "function FindProxyForURL(url, host) { " + body + " }";
  PacResult r = evaluatePac(script, url, host, PacLimits(), fixedHost());
  EXPECT_EQ(r.status, PacStatus::Ok) << r.error << " for " << body;
  return r.answer;
}

std::tm utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  std::time_t when = timegm(&t);
  std::tm out{};
  gmtime_r(&when, &out);
  return out;
}

}  // namespace

TEST(PacHelpers, ShellExpressionsAndNetworks) {
  struct Case {
    const char *text, *pattern;
    bool match;
  } shCases[] = {
      {"http://home.netscape.com/people/ari/index.html", "*/ari/*", true},
      {"http://home.netscape.com/people/montulli/index.html", "*/ari/*", false},
      {"www.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"a.b", "a.b", true},
      {"aXb", "a.b", false},  // "." is literal, not a regular-expression wildcard
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*c", false},  // no blow-up
  };
  for (const Case &c : shCases) EXPECT_EQ(shExpMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;

  struct NetCase {
    const char *ip, *pattern, *mask;
    bool in;
  } netCases[] = {
      {"198.95.249.79", "198.95.249.79", "255.255.255.255", true},
      {"198.95.6.8", "198.95.0.0", "255.255.0.0", true},
      {"198.96.6.8", "198.95.0.0", "255.255.0.0", false},
      {"10.0.0.1", "0.0.0.0", "0.0.0.0", true},
      {"10.0.0.256", "10.0.0.0", "255.0.0.0", false},
      {"10.0.0", "10.0.0.0", "255.0.0.0", false},
      {"10.0.0.1", "10.0.0.0", "255.0.0", false},
      {"10.0.0.1", "10.0.0.0", "garbage", false},
  };
  for (const NetCase &c : netCases)
    EXPECT_EQ(isInNet(c.ip, c.pattern, c.mask), c.in) << c.ip << " " << c.pattern << " " << c.mask;
}

TEST(PacHelpers, DateAndTimeRanges) {
  // Local time stands for a zone two hours ahead: Wednesday 16:30:15 local, 14:30:15 universal.
  const std::tm gmt = utc(2025, 3, 19, 14, 30, 15);
  const std::tm local = utc(2025, 3, 19, 16, 30, 15);
  const std::tm sunday = utc(2025, 3, 23, 23, 59, 59);
  struct Case {
    bool (*fn)(const std::vector<std::string> &, const std::tm &, const std::tm &);
    std::vector<std::string> args;
    bool expected;
    const std::tm *localOverride;
  } cases[] = {
      {weekdayRange, {"WED"}, true, nullptr},
      {weekdayRange, {"wed"}, true, nullptr},
      {weekdayRange, {"MON", "FRI"}, true, nullptr},
      {weekdayRange, {"THU", "TUE"}, false, nullptr},  // wraps over the weekend, misses Wednesday
      {weekdayRange, {"FRI", "MON"}, true, &sunday},
      {weekdayRange, {"SAT", "GMT"}, false, nullptr},
      {weekdayRange, {"XYZ"}, false, nullptr},
      {weekdayRange, {}, false, nullptr},
      {dateRange, {"19"}, true, nullptr},
      {dateRange, {"MAR"}, true, nullptr},
      {dateRange, {"2025"}, true, nullptr},
      {dateRange, {"2024"}, false, nullptr},
      {dateRange, {"1", "15"}, false, nullptr},
      {dateRange, {"15", "20"}, true, nullptr},
      {dateRange, {"25", "20"}, true, nullptr},  // wraps over the end of the month
      {dateRange, {"JAN", "MAR"}, true, nullptr},
      {dateRange, {"NOV", "FEB"}, false, nullptr},
      {dateRange, {"1", "MAR", "18", "MAR"}, false, nullptr},
      {dateRange, {"1", "MAR", "19", "MAR"}, true, nullptr},
      {dateRange, {"JUN", "2024", "MAR", "2025"}, true, nullptr},
      {dateRange, {"1", "JAN", "2026", "1", "FEB", "2026"}, false, nullptr},
      {dateRange, {"1", "JAN", "2025", "31", "DEC", "2025", "GMT"}, true, nullptr},
      {dateRange, {"1", "JAN", "2026", "1", "JAN", "2025"}, false, nullptr},  // years never wrap
      {dateRange, {"MAR", "1"}, false, nullptr},                               // a day comes first
      {dateRange, {"19", "MAR", "GMT", "2"}, false, nullptr},
      {timeRange, {"16"}, true, nullptr},
      {timeRange, {"14", "GMT"}, true, nullptr},
      {timeRange, {"9", "17"}, true, nullptr},
      {timeRange, {"17", "9"}, false, nullptr},
      {timeRange, {"22", "6"}, true, &sunday},  // over midnight
      {timeRange, {"16", "30", "16", "30"}, true, nullptr},
      {timeRange, {"16", "31", "17", "0"}, false, nullptr},
      {timeRange, {"16", "30", "15", "16", "30", "15"}, true, nullptr},
      {timeRange, {"16", "30", "16", "16", "30", "20"}, false, nullptr},
      {timeRange, {"24"}, false, nullptr},
      {timeRange, {"a", "b"}, false, nullptr},
      {timeRange, {"1", "2", "3"}, false, nullptr},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    EXPECT_EQ(c.fn(c.args, c.localOverride ? *c.localOverride : local, gmt), c.expected) << joined;
  }
}

TEST(PacEngine, HelpersThroughTheScript) {
  struct Case {
    const char *expression, *expected;
  } cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example.com')", "false"},
      {"dnsDomainIs('www.example.com', '.example.com')", "true"},
      {"dnsDomainIs('www', '.example.com')", "false"},
      {"localHostOrDomainIs('www', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
      {"isResolvable('intranet.example.com')", "true"},
      {"isResolvable('nowhere.example.com')", "false"},
      {"dnsResolve('intranet.example.com')", "10.1.2.3"},
      {"String(dnsResolve('nowhere.example.com'))", "null"},
      {"isInNet('intranet.example.com', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('nowhere.example.com', '0.0.0.0', '0.0.0.0')", "false"},
      {"myIpAddress()", "192.168.7.9"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('www.example.com')", "2"},
      {"shExpMatch(url, '*/a')", "true"},
      {"weekdayRange('WED', 'GMT')", "true"},
      {"dateRange(19, 'MAR', 19, 'MAR', 'GMT')", "true"},
      {"timeRange(14, 'GMT')", "true"},
      {"timeRange(0, 23)", "true"},
      {"url + ' ' + host", "http://www.example.com/a www.example.com"},
  };
  for (const Case &c : cases) EXPECT_EQ(run(std::string("return String(") + c.expression + ");"), c.expected) << c.expression;
}

TEST(PacEngine, FailuresAndLimits) {
  struct Case {
    const char *name;
    std::string script;
    PacStatus status;
  } cases[] = {
      {"syntax error", "function FindProxyForURL(url, host) { return 'DIRECT' ", PacStatus::ScriptError},
      {"throws", "function FindProxyForURL(url, host) { throw new Error('no'); }", PacStatus::ScriptError},
      {"no function", "var x = 1;", PacStatus::ScriptError},
      {"not a function", "var FindProxyForURL = 'DIRECT';", PacStatus::ScriptError},
      {"returns a number", "function FindProxyForURL(url, host) { return 5; }", PacStatus::ScriptError},
      {"top level throws", "throw 1; function FindProxyForURL() { return 'DIRECT'; }", PacStatus::ScriptError},
      {"loops forever", "function FindProxyForURL(url, host) { for (;;) {} }", PacStatus::Timeout},
      {"loop catches its time-out", "function FindProxyForURL(u, h) { for (;;) { try { for (;;) {} } catch (e) {} } }",
       PacStatus::Timeout},
      {"loops at load", "while (true) {} function FindProxyForURL() { return 'DIRECT'; }", PacStatus::Timeout},
      {"recursion", "function f(n) { return f(n + 1) + 1; } function FindProxyForURL() { return f(0); }",
       PacStatus::ScriptError},
      {"eats memory", "function FindProxyForURL() { var a = [], s = 'xxxxxxxxxxxxxxxx'; for (;;) { s = s + s; a.push(s); } }",
       PacStatus::OutOfMemory},
      {"too large", "function FindProxyForURL() { return 'DIRECT'; }" + std::string(64 << 10, ' '), PacStatus::TooLarge},
  };
  PacLimits limits;
  limits.timeMs = 300;
  limits.memoryBytes = 4u << 20;
  limits.scriptBytes = 32u << 10;
  for (const Case &c : cases) {
    const auto started = std::chrono::steady_clock::now();
    PacResult r = evaluatePac(c.script, "http://a/", "a", limits, fixedHost());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    EXPECT_FALSE(r.error.empty()) << c.name;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
  // A heap is never shared: what one evaluation leaves behind is gone in the next.
  const std::string leaky = "if (typeof seen === 'undefined') { seen = 0; } seen++; "
                            "function FindProxyForURL() { return 'PROXY p:' + seen; }";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(evaluatePac(leaky, "http://a/", "a").answer, "PROXY p:1");
}

TEST(PacEngine, SlowNameLookupsAreBoundedByTheTimeLimit) {
  PacHost host = fixedHost();
  std::vector<uint32_t> budgets;
  host.resolve = [&budgets](const std::string &, uint32_t timeoutMs) {
    budgets.push_back(timeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return std::string();
  };
  PacLimits limits;
  limits.timeMs = 400;
  limits.lookupMs = 150;
  const auto started = std::chrono::steady_clock::now();
  PacResult r = evaluatePac("function FindProxyForURL() { for (var i = 0; i < 100; i++) dnsResolve('h' + i); "
                            "return 'DIRECT'; }",
                            "http://a/", "a", limits, host);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(r.status, PacStatus::Timeout) << r.answer;
  ASSERT_FALSE(budgets.empty());
  for (uint32_t b : budgets) EXPECT_LE(b, 150u);
  // The real resolver answers from the hosts file and gives up on its own.
  EXPECT_EQ(systemPacHost().resolve("localhost", 2000), "127.0.0.1");
  EXPECT_EQ(systemPacHost().resolve("10.9.8.7", 1), "10.9.8.7");
}

TEST(PacEngine, AnswersAndScriptUrls) {
  struct Case {
    const char *answer;
    std::vector<std::string> items;  // "DIRECT" or the proxy's host:port
  } cases[] = {
      {"PROXY a:1; DIRECT", {"a:1", "DIRECT"}},
      {"  proxy   b:8080  ;direct", {"b:8080", "DIRECT"}},
      {"DIRECT", {"DIRECT"}},
      {"SOCKS s:1080; PROXY p:3128", {"p:3128"}},
      {"SOCKS5 s:1080", {}},
      {"HTTPS h:443; PROXY p", {"p:80"}},
      {"PROXY [::1]:3128", {"[::1]:3128"}},
      {"PROXY user:pw@p:1; PROXY q:2", {"q:2"}},
      {"", {}},
      {";;;", {}},
      {"DIRECTX; PROXYp:1", {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    for (const PacItem &item : parsePacAnswer(c.answer))
      got.push_back(item.kind == PacItem::Direct ? "DIRECT" : item.hostPort);
    EXPECT_EQ(got, c.items) << c.answer;
  }
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "PROXY p" + std::to_string(i) + ":1;";
  EXPECT_EQ(parsePacAnswer(many).size(), 32u);

  struct UrlCase {
    const char *target, *seen;
  } urls[] = {
      {"https://www.example.com/secret/path?q=1", "https://www.example.com/"},
      {"HTTPS://www.example.com:8443/x", "https://www.example.com:8443/"},
      {"https://user:pw@www.example.com/x", "https://www.example.com/"},
      {"http://user:pw@www.example.com/x?y#z", "http://www.example.com/x?y#z"},
      {"http://www.example.com", "http://www.example.com"},
      {"not a url", "not a url"},
  };
  for (const UrlCase &c : urls) EXPECT_EQ(scriptUrlFor(c.target), c.seen) << c.target;
}

// The same helper calls through Debian's pactester and through this engine give the same answers.
TEST(PacEngine, AgreesWithAnIndependentEvaluator) {
  if (access("/usr/bin/pactester", X_OK) != 0) GTEST_SKIP() << "pactester (libpacparser1) is not installed";
  const char *expressions[] = {
      "isPlainHostName(host)", "isPlainHostName('www')", "dnsDomainIs(host, '.example.com')",
      "dnsDomainIs(host, 'example.org')", "localHostOrDomainIs('www', 'www.example.com')",
      "localHostOrDomainIs('www.example.com', 'www.example.com')", "localHostOrDomainIs('web', 'www.example.com')",
      "dnsDomainLevels(host)", "dnsDomainLevels('a')", "shExpMatch(url, '*example*')", "shExpMatch(host, '*.org')",
      "shExpMatch('abc', 'a?c')", "shExpMatch('a.c', 'a.c')", "isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')",
      "isInNet('10.1.2.3', '10.2.0.0', '255.255.0.0')", "isInNet('localhost', '127.0.0.0', '255.0.0.0')",
      "isInNet('198.95.249.79', '198.95.249.79', '255.255.255.255')", "dnsResolve('localhost')",
      "dnsResolve('10.20.30.40')", "isResolvable('localhost')", "myIpAddress()", "weekdayRange('SUN', 'SAT')",
      "weekdayRange('SUN', 'SAT', 'GMT')", "dateRange(1, 31)", "dateRange('JAN', 'DEC')", "dateRange(1995)",
      "dateRange(1, 'JAN', 1995, 31, 'DEC', 1995)", "timeRange(0, 23)", "timeRange(0, 0, 23, 59)",
      "timeRange(0, 0, 0, 23, 59, 59, 'GMT')"};
  std::string body = "var r = [];";
  for (const char *e : expressions) body += std::string(" r.push(String(") + e + "));";
  const std::string script = "function FindProxyForURL(url, host) {" + body + " return r.join('|'); }";
  orvitest::TempDir dir;
  const std::string file = dir.path() + "/helpers.pac";
  std::ofstream(file) << script;
  const std::string command =
      "/usr/bin/pactester -p " + file + " -u http://www.example.com/x -h www.example.com -c 192.168.7.9 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string theirs;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0 && theirs.size() < (1u << 20)) theirs.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << theirs;
  while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();

  PacHost host = systemPacHost();
  host.myIpAddress = []() { return std::string("192.168.7.9"); };
  PacResult ours = evaluatePac(script, "http://www.example.com/x", "www.example.com", PacLimits(), host);
  ASSERT_EQ(ours.status, PacStatus::Ok) << ours.error;
  EXPECT_EQ(ours.answer, theirs);
}

// Evaluations share nothing: many at once, each with real name look-ups on their helper threads.
TEST(PacEngine, ManyEvaluationsAtOnce) {
  const std::string script =
      "function FindProxyForURL(url, host) { return isResolvable('localhost') && dnsResolve(host) === '127.0.0.1' "
      "? 'PROXY ' + host + ':' + url.length : 'DIRECT'; }";
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string url = "http://localhost/" + std::string(static_cast<size_t>(t), 'x');
        PacResult r = evaluatePac(script, url, "localhost");
        good[t] += r.status == PacStatus::Ok && r.answer == "PROXY localhost:" + std::to_string(url.size());
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 20) << t;
}
