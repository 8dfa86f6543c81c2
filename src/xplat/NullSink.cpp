/*
 * Creates the sink for response bodies that nobody needs to read.
 */
#include "NullSink.h"

DataSinkPtr createNullSink() { return DataSinkPtr(new NullSink()); }
