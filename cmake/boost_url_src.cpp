// Boost.URL's compiled part for the Windows build (on Linux the port layer's UrlCrack.cpp holds it).
#include <boost/url/src.hpp>
