// Reads a JSON string member into a UTF-8 string that the caller owns (the whole value, NUL bytes included).
#pragma once

#include "JSONParseable.h"

class JSONString : public JSONParseable {
public:
    JSONString(std::string name, std::string *target) : JSONParseable(std::move(name)), _target(target) {}
    ~JSONString() override = default;

    // True for a string value (copied into the target); any other type logs a WARN line.
    bool parse(const rapidjson::Value &value) override;

private:
    std::string *_target;  // not owned
};
