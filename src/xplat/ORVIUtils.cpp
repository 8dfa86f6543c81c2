// The platform-neutral helpers of ORVIUtils (clock, HTTP dates, time comparison) and Base64.
// The helpers that touch files or the crypto provider live in src/win/WinORVIUtils.cpp.
#include "ORVIUtils.h"

#include <boost/beast/core/detail/base64.hpp>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "OrviLog.h"

std::string base64Encode(const unsigned char *data, size_t length) {
    if (data == nullptr || length == 0) return std::string();
    namespace base64 = boost::beast::detail::base64;
    std::string out(base64::encoded_size(length), '\0');
    out.resize(base64::encode(&out[0], data, length));
    return out;
}

namespace {

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool base64Decode(const std::string &text, std::string &out) {
    if (text.empty()) {
        out.clear();
        return true;
    }
    if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT32_MAX)) return false;
    size_t padding = 0;
    if (text[text.size() - 1] == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Char(text[i])) return false;
    namespace base64 = boost::beast::detail::base64;
    std::string decoded(base64::decoded_size(text.size()), '\0');
    // Every character before the padding is valid, so the decoder reads up to the padding.
    const std::pair<size_t, size_t> done = base64::decode(&decoded[0], text.data(), text.size());
    if (done.second != text.size() - padding) return false;
    decoded.resize(done.first);
    out.swap(decoded);
    return true;
}

namespace ORVIUtils {

uint64_t currentTimeMillis() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string httpDate(int64_t secondsSince1970) {
    std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::string();
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
    return out.str();
}

std::string currentHttpDate() { return httpDate(static_cast<int64_t>(std::time(nullptr))); }

bool datesAreWithinTwoSeconds(int64_t a, int64_t b) {
    double difference = static_cast<double>(a) - static_cast<double>(b);
    if (difference >= 2147483648.0 || difference <= -2147483649.0) {
        ORVI_LOG(ORVI_LOG_WARN, "ORVIUtils::datesAreWithinTwoSeconds",
                 "The difference between the times %" PRId64 " and %" PRId64
                 " is not computable: it does not fit a 32-bit integer",
                 a, b);
        return false;
    }
    int32_t seconds = static_cast<int32_t>(difference);
    return seconds > -2 && seconds < 2;
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
    // glibc keeps freed blocks in its arenas (one per thread that allocated): thousands of finished
    // transfers would otherwise stay resident as the engine's peak.
    static std::atomic<int64_t> last{INT64_MIN / 2};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t seen = last.load();
    if (now - seen < 100 || !last.compare_exchange_strong(seen, now)) return;
    ::malloc_trim(0);
#endif
}

}  // namespace ORVIUtils
