/*
 * Cuts a JSON object out of any surrounding text, parses it and passes the root to the inherited
 * JSONObject::parse.
 */
#include "JSONSchema.h"

#include <rapidjson/error/en.h>

#include "OrviLog.h"

bool JSONSchema::parseJSON(const std::string &text) {
    // Checked first, so an oversized text is neither searched nor copied.
    if (text.size() > kMaxText) {
        ORVI_LOG(ORVI_LOG_WARN, "JSONSchema::parseJSON", "Failed to parse raw JSON document: %s",
                 "document larger than the answer bound");
        return false;
    }
    const size_t first = text.find('{');
    const size_t last = text.rfind('}');
    // For the text ok {"a":1} end, first is 3 and last is 9, giving 7 characters. Requiring last >
    // first keeps the length from wrapping when a "}" comes before the only "{".
    const std::string raw =
        first != std::string::npos && last != std::string::npos && last > first ? text.substr(first, last - first + 1)
                                                                                : text;
    // The default allocator of a Document is a memory pool, so destroying a deeply nested
    // document does not recurse either.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(raw.c_str(), raw.size());
    if (document.HasParseError()) {
        ORVI_LOG(ORVI_LOG_WARN, "JSONSchema::parseJSON", "Failed to parse raw JSON document: %s",
                 rapidjson::GetParseError_En(document.GetParseError()));
        return false;
    }
    // A valid root that is not an object, such as [1], is refused here.
    return JSONObject::parse(document);
}
