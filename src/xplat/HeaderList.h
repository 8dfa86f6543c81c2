// An ordered list of (name, value) header pairs of UTF-8 strings; order is sending order.
#pragma once

#include <string>
#include <utility>
#include <vector>

typedef std::pair<std::string, std::string> HeaderPair;
typedef std::vector<HeaderPair> HeaderList;
