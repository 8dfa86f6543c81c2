/*
 * Rewrites the parameter text before the StringSource base is constructed, so the base receives
 * the final form text.
 */
#include "FormEncodedParametersSource.h"

FormEncodedParametersSource::FormEncodedParametersSource(const std::string &parameters)
    : StringSource(plusEncodeBlanks(parameters), kFormUrlEncodedContentType) {}

std::string FormEncodedParametersSource::plusEncodeBlanks(const std::string &parameters) {
    std::string out;
    out.reserve(parameters.size());
    size_t i = 0;
    while (i < parameters.size()) {
        // compare stops at the end of the text, so a trailing "%2" does not match and is copied as
        // it is; "a%20b" becomes "a+b".
        if (parameters.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 3;
        } else {
            out += parameters[i++];
        }
    }
    return out;
}

DataSourcePtr createFormEncodedParametersSource(const std::string &parameters) {
    return DataSourcePtr(new FormEncodedParametersSource(parameters));
}
