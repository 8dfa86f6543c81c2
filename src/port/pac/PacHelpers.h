// The PAC helper functions that need more than a line of JavaScript, as plain functions over texts, so
// the evaluator binds them and tests drive them directly. Stateless; any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace orvi_pac {

// Shell-style match of the whole text: "*" any run, "?" one character, everything else literal.
// Linear in practice (no exponential backtracking).
bool shExpMatch(const std::string &text, const std::string &pattern);

// ipOrHost is an IPv4 literal (a host name is resolved by the caller first); pattern and mask are dotted
// IPv4. False when any of them is not a valid dotted quad.
bool isInNet(const std::string &ip, const std::string &pattern, const std::string &mask);

// True when text is a dotted-quad IPv4 literal.
bool isIpv4Literal(const std::string &text);

// The date and time predicates. args are the script's arguments as texts (a trailing "GMT" selects
// universal time); local and gmt are the current time broken down both ways. Malformed arguments give false.
bool weekdayRange(const std::vector<std::string> &args, const std::tm &local, const std::tm &gmt);
bool dateRange(const std::vector<std::string> &args, const std::tm &local, const std::tm &gmt);
bool timeRange(const std::vector<std::string> &args, const std::tm &local, const std::tm &gmt);

}  // namespace orvi_pac
