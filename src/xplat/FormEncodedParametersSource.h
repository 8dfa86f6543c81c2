// A form body of the host's parameters (already percent-encoded), with encoded blanks sent as
// "+". Owned by its request; one thread at a time.
#pragma once

#include "StringSource.h"

class FormEncodedParametersSource : public StringSource {
public:
    explicit FormEncodedParametersSource(const std::string &parameters);
    ~FormEncodedParametersSource() override = default;

    // Every "%20" replaced by "+", left to right, non-overlapping; nothing else changes.
    static std::string plusEncodeBlanks(const std::string &parameters);
};
