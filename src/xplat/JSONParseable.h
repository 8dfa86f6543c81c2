// The JSON reader of the upload adapters: a tree of parsers, each reading one member of a JSON
// document (RapidJSON values) into its target. Built and used by one thread; the parsers hold no
// locks and log member names only, never values.
#pragma once

#include <string>

#include <rapidjson/document.h>

class JSONParseable {
public:
    explicit JSONParseable(std::string name) : _name(std::move(name)) {}
    JSONParseable(const JSONParseable &) = delete;
    JSONParseable &operator=(const JSONParseable &) = delete;
    virtual ~JSONParseable() = default;

    // Reads value into the parser's target; false when it is not what the parser reads.
    virtual bool parse(const rapidjson::Value &value) = 0;

    // The member name this parser reads (empty for a document's root).
    const std::string &getName() const { return _name; }

private:
    std::string _name;
};
