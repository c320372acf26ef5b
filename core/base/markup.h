#pragma once
// Escaping text for HTML and XML documents the daemon writes.

#include <string>
#include <string_view>

namespace stash {

// The five markup characters & < > " ' as references (&amp; &lt; &gt; &#34;
// &#39;); everything else unchanged. Safe in text and in quoted attributes.
std::string htmlEscape(std::string_view text);

// XML character data: the five markup characters as htmlEscape writes them,
// tab, line feed and carriage return as character references (so attribute
// values keep them), and invalid UTF-8 and characters XML does not allow as
// U+FFFD.
std::string xmlEscape(std::string_view text);

}  // namespace stash
