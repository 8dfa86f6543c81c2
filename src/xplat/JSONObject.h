// Reads a JSON object member through its member parsers, every member required.
#pragma once

#include <memory>
#include <vector>

#include "JSONParseable.h"

class JSONObject : public JSONParseable {
public:
    explicit JSONObject(std::string name) : JSONParseable(std::move(name)) {}
    ~JSONObject() override = default;

    // Takes ownership; members are tried in the order added.
    JSONObject *add(JSONParseable *member);

    // True when value is an object and every member parser found and read its member (names
    // compared exactly); all members are tried, also after a failure. WARN lines name what failed.
    bool parse(const rapidjson::Value &value) override;
    // After a failed parse: the dotted path of the first member that was missing or not what its
    // parser reads ("" when the value itself was no object).
    const std::string &getFailedMember() const { return _failedMember; }

private:
    std::vector<std::unique_ptr<JSONParseable>> _members;
    std::string _failedMember;
};
