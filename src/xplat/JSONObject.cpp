/*
 * Runs an object's member parsers over one JSON value, carrying on after a failure so that a
 * single pass logs each problem. Nested objects recurse through the same parse, and each level
 * puts its member name in front of the path from below.
 */
#include "JSONObject.h"

#include "OrviLog.h"

JSONObject *JSONObject::add(JSONParseable *member) {
    _members.emplace_back(member);
    return this;
}

bool JSONObject::parse(const rapidjson::Value &value) {
    if (!value.IsObject()) {
        ORVI_LOG(ORVI_LOG_WARN, "JSONObject::parse", "Failed to parse JSON object for %s", getName().c_str());
        return false;
    }
    bool all = true;
    _failedMember.clear();
    for (const std::unique_ptr<JSONParseable> &member : _members) {
        const std::string &name = member->getName();
        // StringRef borrows the characters of name without copying; they belong to the member
        // parser and so outlive the lookup.
        const auto found =
            value.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
        if (found == value.MemberEnd()) {
            ORVI_LOG(ORVI_LOG_WARN, "JSONObject::parse", "Failed to find JSON value for %s", name.c_str());
            if (all) _failedMember = name;
            all = false;
            continue;
        }
        if (!member->parse(found->value)) {
            if (all) {
                const JSONObject *object = dynamic_cast<const JSONObject *>(member.get());
                // If member "a" is an object lacking "b", this yields "a.b"; without a nested
                // path, just "a".
                _failedMember =
                    object && !object->getFailedMember().empty() ? name + "." + object->getFailedMember() : name;
            }
            all = false;
        }
    }
    if (!all)
        ORVI_LOG(ORVI_LOG_WARN, "JSONObject::parse", "Failed to parse all members of JSON Object %s",
                 getName().c_str());
    return all;
}
