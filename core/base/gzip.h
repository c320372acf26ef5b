#pragma once
// gzip streams (zlib) with a bound on what decompression may produce, so a
// small hostile input cannot fill memory.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace stash::gz {

// Whether data starts with the gzip magic and the deflate method byte.
bool looksGzipped(std::string_view data);

// The decompressed bytes of one gzip stream. Errors (ErrorKind::badInput):
// "gzip: <zlib message>" for a malformed or cut stream, "gzip: more than %zu
// bytes" once the output passes cap. When partial is given it receives what
// was decompressed before the failure.
Result<std::string> gunzip(std::string_view data, size_t cap, std::string* partial = nullptr);
// Whether a gunzip error is the one for output past its cap.
bool isTooLarge(const Error& e);

// A gzip stream of data at the given level (1 fastest .. 9 smallest).
std::string gzip(std::string_view data, int level = 9);

}  // namespace stash::gz
