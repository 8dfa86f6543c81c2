#include "JSONString.h"

#include "OrviLog.h"

bool JSONString::parse(const rapidjson::Value &value) {
    if (!value.IsString()) {
        ORVI_LOG(ORVI_LOG_WARN, "JSONString::parse", "JSONString: Failed to parse JSON String value for %s",
                 getName().c_str());
        return false;
    }
    // The whole value: a NUL inside it stays, for the reader to judge.
    if (_target != nullptr) *_target = std::string(value.GetString(), value.GetStringLength());
    return true;
}
