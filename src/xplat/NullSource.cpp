/*
 * Defines the shared content type names and creates the empty request body.
 */
#include "NullSource.h"

const char *const kFormUrlEncodedContentType = "application/x-www-form-urlencoded";
const char *const kOctetStreamContentType = "application/octet-stream";

DataSourcePtr createNullSource() { return DataSourcePtr(new NullSource()); }
