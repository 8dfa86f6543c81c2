/*
 * Implements the PAC helpers that need no script engine: address tests, shell-style matching and
 * the weekday, date and time ranges. The range functions share one path: pickTime strips a final
 * "GMT" and selects the clock, the remaining arguments become numbers, and inRange compares them
 * with the current time, wrapping where allowed. Arguments that cannot be understood make a helper
 * return false. Nothing is kept between calls, and the current time is passed in by the caller.
 */
#include "PacHelpers.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace orvi_pac {

namespace {

// The order matches tm_wday, and that of kMonths matches tm_mon, so an index compares directly
// with the broken-down time.
const char *const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const char *const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Converts ASCII letters only, so the result does not depend on the locale.
std::string upper(const std::string &text) {
  std::string out(text);
  for (char &ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

int indexOf(const char *const *names, int count, const std::string &text) {
  const std::string u = upper(text);
  for (int i = 0; i < count; ++i)
    if (u == names[i]) return i;
  return -1;
}

// A non-negative decimal number of at most 9 digits, or -1.
long number(const std::string &text) {
  // Nine digits stay below 2^31, so the sum fits even a 32-bit long.
  if (text.empty() || text.size() > 9) return -1;
  long v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

bool parseIpv4(const std::string &text, uint32_t &out) {
  if (!isIpv4Literal(text)) return false;
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  out = ntohl(addr.s_addr);
  return true;
}

// Drops a trailing "GMT" and picks the matching broken-down time.
const std::tm &pickTime(std::vector<std::string> &args, const std::tm &local, const std::tm &gmt) {
  // The argument is removed as well, so the callers' count checks see only the real fields.
  if (!args.empty() && upper(args.back()) == "GMT") {
    args.pop_back();
    return gmt;
  }
  return local;
}

// lower <= value <= upper, wrapping around when lower is above upper (FRI to MON, 22:00 to 06:00).
bool inRange(long value, long lower, long upper, bool wraps) {
  // From FRI (5) to MON (1) the lower bound is the larger, so SAT (6) passes as at least 5 and SUN
  // (0) as at most 1.
  if (lower <= upper) return lower <= value && value <= upper;
  return wraps && (value >= lower || value <= upper);
}

// One half of a dateRange: which fields it gives, and the compound value over them.
struct DatePoint {
  bool day = false, month = false, year = false;
  long value = 0;  // year * 10000 + month * 100 + day over the fields given
};

bool parseDatePoint(const std::vector<std::string> &args, size_t from, size_t count, DatePoint &p) {
  long day = 0, month = 0, year = 0;
  for (size_t i = from; i < from + count; ++i) {
    // The kind of field follows from its value: a month name, 1 to 31 for a day, 1000 and above
    // for a year. Numbers from 32 to 999 are refused.
    int m = indexOf(kMonths, 12, args[i]);
    long n = number(args[i]);
    if (m >= 0) {
      if (p.month) return false;
      p.month = true;
      month = m + 1;
    } else if (n >= 1 && n <= 31) {
      if (p.day || p.month || p.year) return false;  // a day comes first
      p.day = true;
      day = n;
    } else if (n >= 1000) {
      if (p.year) return false;
      p.year = true;
      year = n;
    } else {
      return false;
    }
  }
  // Weighting year over month over day makes plain comparison follow the calendar: 24 DEC is 1224
  // and 2 JAN is 102. Fields not given stay zero.
  p.value = year * 10000 + month * 100 + day;
  return true;
}

}  // namespace

bool isIpv4Literal(const std::string &text) {
  int parts = 0;
  size_t i = 0;
  // Allowing i to equal the size makes a trailing dot produce an empty last part, which number
  // refuses; empty text fails the same way.
  while (i <= text.size()) {
    size_t dot = text.find('.', i);
    if (dot == std::string::npos) dot = text.size();
    const std::string part = text.substr(i, dot - i);
    long v = number(part);
    if (v < 0 || v > 255 || part.size() > 3) return false;
    ++parts;
    i = dot + 1;
    if (dot == text.size()) break;
  }
  return parts == 4;
}

bool shExpMatch(const std::string &text, const std::string &pattern) {
  // Greedy match with one backtrack point: the last "*" seen.
  size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string::npos) {
      // Lets the last star take one more character and tries again after it. For "abcb" against
      // "*b", the match at the first "b" leaves text over, so the star grows to "abc" and the
      // final "b" matches.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isInNet(const std::string &ip, const std::string &pattern, const std::string &mask) {
  uint32_t a, b, m;
  // All three must be IPv4 text; the variables are set only when parsing succeeds.
  if (!parseIpv4(ip, a) || !parseIpv4(pattern, b) || !parseIpv4(mask, m)) return false;
  return (a & m) == (b & m);
}

bool weekdayRange(const std::vector<std::string> &argsIn, const std::tm &local, const std::tm &gmt) {
  std::vector<std::string> args(argsIn);
  const std::tm &now = pickTime(args, local, gmt);
  if (args.empty() || args.size() > 2) return false;
  int first = indexOf(kDays, 7, args[0]);
  int last = args.size() == 2 ? indexOf(kDays, 7, args[1]) : first;
  if (first < 0 || last < 0) return false;
  return inRange(now.tm_wday, first, last, true);
}

bool dateRange(const std::vector<std::string> &argsIn, const std::tm &local, const std::tm &gmt) {
  std::vector<std::string> args(argsIn);
  const std::tm &now = pickTime(args, local, gmt);
  const size_t n = args.size();
  // One field stands for itself; otherwise the list is split into two halves of one, two or three
  // fields each.
  if (n != 1 && n != 2 && n != 4 && n != 6) return false;
  DatePoint lower, upper;
  const size_t half = n == 1 ? 1 : n / 2;
  if (!parseDatePoint(args, 0, half, lower)) return false;
  if (n == 1) {
    upper = lower;
  } else if (!parseDatePoint(args, half, half, upper)) {
    return false;
  }
  // Both ends must give the same fields, or their compound values would not be comparable.
  if (lower.day != upper.day || lower.month != upper.month || lower.year != upper.year) return false;
  // Built from the same fields as the bounds. For 24 DEC to 2 JAN, 31 December is 1231 and passes
  // because it is at least 1224.
  const long current = (lower.year ? (now.tm_year + 1900L) * 10000 : 0) + (lower.month ? (now.tm_mon + 1L) * 100 : 0) +
                       (lower.day ? now.tm_mday : 0);
  // Without a year the range repeats every year (or month), so it may wrap; with one it may not.
  return inRange(current, lower.value, upper.value, !lower.year);
}

bool timeRange(const std::vector<std::string> &argsIn, const std::tm &local, const std::tm &gmt) {
  std::vector<std::string> args(argsIn);
  const std::tm &now = pickTime(args, local, gmt);
  const size_t n = args.size();
  if (n != 1 && n != 2 && n != 4 && n != 6) return false;
  long v[6];
  for (size_t i = 0; i < n; ++i) {
    v[i] = number(args[i]);
    if (v[i] < 0) return false;
  }
  const long seconds = now.tm_hour * 3600L + now.tm_min * 60L + now.tm_sec;
  switch (n) {
    case 1:
      // A single hour covers all of it, from minute 0 to 59.
      return v[0] <= 23 && now.tm_hour == v[0];
    case 2:
      if (v[0] > 23 || v[1] > 23) return false;
      return inRange(now.tm_hour, v[0], v[1], true);
    case 4:
      if (v[0] > 23 || v[2] > 23 || v[1] > 59 || v[3] > 59) return false;
      // The added 59 seconds include the whole last minute. 22:00 to 06:00 becomes 79200 to 21659,
      // and 02:00, at 7200, passes through the wrap-around.
      return inRange(seconds, v[0] * 3600 + v[1] * 60, v[2] * 3600 + v[3] * 60 + 59, true);
    default:
      if (v[0] > 23 || v[3] > 23 || v[1] > 59 || v[4] > 59 || v[2] > 59 || v[5] > 59) return false;
      return inRange(seconds, v[0] * 3600 + v[1] * 60 + v[2], v[3] * 3600 + v[4] * 60 + v[5], true);
  }
}

}  // namespace orvi_pac
