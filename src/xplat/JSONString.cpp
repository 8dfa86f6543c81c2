#include "JSONString.h"

#include "OrviLog.h"

bool JSONString::parse(const rapidjson::Value &value) {
    if (!value.IsString()) {
        ORVI_LOG(ORVI_LOG_WARN, "JSONString::parse", "JSONString: Failed to parse JSON String value for %s",
                 getName().c_str());
        return false;
    }
    // Up to the first NUL character, as the C text of the value.
    if (_target != nullptr) *_target = std::string(value.GetString());
    return true;
}
