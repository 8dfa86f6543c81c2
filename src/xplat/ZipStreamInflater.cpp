/*
 * Maps the base class's stream hooks onto zlib's inflate calls.
 */
#include "ZipStreamInflater.h"

// Closed here, while endStream still dispatches to this class.
ZipStreamInflater::~ZipStreamInflater() { close(); }

int ZipStreamInflater::processStream() { return inflate(&_stream, Z_SYNC_FLUSH); }

int ZipStreamInflater::endStream() { return inflateEnd(&_stream); }

int ZipStreamInflater::initStream() { return inflateInit2(&_stream, _gzip ? 15 + 32 : 15); }
