// The root of a JSON reader: finds the document in a text and reads it through its members.
#pragma once

#include "JSONObject.h"

class JSONSchema : public JSONObject {
public:
    JSONSchema() : JSONObject(std::string()) {}
    ~JSONSchema() override = default;

    // The text from the first "{" to the last "}" (the whole text when there is no such span) is
    // parsed with RapidJSON's iterative parser, so nesting depth costs no stack; texts longer than
    // kMaxText are refused. False with a WARN line on a syntax error; else the root's parse.
    bool parseJSON(const std::string &text);

    static const size_t kMaxText = 1048576;
};
