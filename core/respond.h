#pragma once
// Response conventions every handler uses.

#include <string_view>

#include "core/base/http.h"
#include "core/base/json.h"

namespace stash {

// Content-Type "application/json; charset=utf-8", the status, then the value
// as compact JSON and one line break.
void writeJSON(http::ResponseWriter& w, int status, const json::Json& value);
// The same for a value already written as compact text.
void writeJSONText(http::ResponseWriter& w, int status, std::string body);
template <class T>
void writeJSONOf(http::ResponseWriter& w, int status, const T& value) {
  writeJSON(w, status, json::encode(value));
}

// writeJSON of {"error": message}.
void httpError(http::ResponseWriter& w, int status, std::string_view message);

// Whether the TCP peer is a loopback address (127.0.0.0/8, its IPv4-in-IPv6
// form, or ::1). No header is consulted.
bool isLoopback(const http::Request& r);
bool isLoopbackAddress(std::string_view host);

// The machine's non-loopback IPv4 addresses, in the system's order.
std::vector<std::string> lanIPs();

// Opens the URL in the desktop's browser without waiting; failures ignored.
void openURL(const std::string& url);

}  // namespace stash
