#pragma once
// One line per event on standard error: "2026/12/20 03:09:42 message".

#include <string_view>

namespace stash {

void logLine(std::string_view message);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace stash
