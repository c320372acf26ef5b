/*
 * Runs one table of inputs through both escapers, so each row shows where they differ: tabs and
 * line ends, malformed UTF-8 and characters XML forbids change only in the XML column.
 */
#include "core/base/markup.h"

#include <gtest/gtest.h>

namespace stash {
namespace {

TEST(MarkupEscape, Cases) {
  struct Case {
    // std::string rather than const char*, because the row with an embedded NUL must keep all 9
    // bytes.
    std::string in, html, xml;
  };
  const Case cases[] = {
      {"\"q\" 'a' & <b>", "&#34;q&#34; &#39;a&#39; &amp; &lt;b&gt;",
       "&#34;q&#34; &#39;a&#39; &amp; &lt;b&gt;"},
      {"a\tb\nc\rd", "a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"caf\xC3\xA9 \xF0\x9F\x97\xBA", "caf\xC3\xA9 \xF0\x9F\x97\xBA",
       "caf\xC3\xA9 \xF0\x9F\x97\xBA"},
      {"bad\xFFz", "bad\xFFz", "bad\xEF\xBF\xBDz"},
      {"cut\xE2\x82", "cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong\xC0\xAF", "overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xED\xA0\x80",
       "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0bell\x07", 9), std::string("nul\0bell\x07", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE is not allowed in XML
  };
  // The input is printed on a mismatch, since the loop alone would not tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(htmlEscape(c.in), c.html) << c.in;
    EXPECT_EQ(xmlEscape(c.in), c.xml) << c.in;
  }
}

}  // namespace
}  // namespace stash
