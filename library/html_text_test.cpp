#include "library/html_text.h"

#include <gtest/gtest.h>

#include "core/testkit/testkit.h"
#include "library/testdata/zim_books.h"

namespace stash {
namespace {

TEST(StripTags, TagsAndReferences) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  <b>Boiling</b> &amp; filtering  ", "Boiling & filtering"},
      {"a&lt;b&gt;c", "a<b>c"},  // references decoded after the tags went: no new tags
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"caf&eacute; &Eacute;t&eacute;", "café Été"},
      {"&amp &lt3 &copy2026", "& <3 ©2026"},  // legacy names without ";"
      {"&notit; &notin;", "¬it; ∉"},          // the longest name that matches wins
      {"&nosuch; & &;", "&nosuch; & &;"},     // not references: kept as written
      {"&#65;&#x42;&#X43;&#0068", "ABCD"},
      {"&#x80;&#150;&#x9F;", "€–Ÿ"},  // 0x80..0x9F as Windows-1252
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#;&#x;", "&#;&#x;"},
      {"&NotNestedGreaterGreater; &fjlig;", "\u2AA2\u0338 fj"},  // two code points
      {"&nbsp;text&nbsp;", "text"},  // no-break spaces trimmed at the ends
      {"x < y > z", "x  z"},         // "<[^>]*>" is all a tag needs
      {"unclosed <b", "unclosed <b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stripTags(c.in), c.want) << c.in;
}

TEST(StripTags, InvalidBytesPassThrough) {
  EXPECT_EQ(stripTags("<p class=\"\xE9t\xE9\">a\xFF</p>"), "a\xFF");
}

TEST(HtmlToText, Structure) {
  const std::string page =
      "<html><head><title>Page title</title><style>p{}</style></head><body>"
      "<h1>  </h1><nav>menu</nav><!-- note --><p>First &amp; one.</p>\n\n\n\n"
      "<p>Second\tline&nbsp; here</p><ul><li>one</li><LI class=x>two</li></ul>"
      "<table><tr><th>A</th><td>B</td></tr></table><script>x()</script><svg><text>pic</text></svg>"
      "<header>kept header</header><footer>foot</footer></body></html>";
  PageText got = htmlToText(page);
  EXPECT_EQ(got.title, "Page title");  // the empty h1 does not count
  EXPECT_EQ(got.text,
            "First & one.\n\nSecond line here\n\n- one\n\n- two\n\nA | B |\n\nkept header");
}

TEST(HtmlToText, TitleFromH1BeforeAnythingIsDropped) {
  // The title is read from the page as received, even from inside <head>.
  EXPECT_EQ(htmlToText("<head><h1>In <i>head</i></h1></head><p>x</p>").title, "In head");
  EXPECT_EQ(htmlToText("<p>no title at all</p>").title, "");
}

// The pages of the fixture books, as the library server serves them.
TEST(HtmlToText, FixturePages) {
  const std::string dir = libtest::fixtureDir("lib-en");
  PageText boil = htmlToText(testkit::readFile(dir + "/water/boiling.html"));
  EXPECT_EQ(boil.title, "Boiling water");
  EXPECT_EQ(boil.text,
            "Boiling water\n\n"
            "Boiling is the surest way to make water safe to drink. Bring it to a rolling\n"
            "boil for at least one minute; above 2,000 metres, boil it for three minutes.\n\n"
            "Let the water cool in a covered pot & keep it covered until you drink it.\n\n"
            "You will need\n\n- A metal pot with a lid\n\n- Fuel for about ten minutes\n\n"
            "Boiled water tastes flat; pour it between two clean containers to bring the taste "
            "back.");

  PageText filters = htmlToText(testkit::readFile(dir + "/water/filters.html"));
  EXPECT_NE(filters.text.find("Filter | Removes |\n\nCloth | Grit |\n\nCeramic | Protozoa, "
                              "bacteria |"),
            std::string::npos)
      << filters.text;

  PageText fr =
      htmlToText(testkit::readFile(libtest::fixtureDir("lib-fr") + "/eau/ébullition.html"));
  EXPECT_EQ(fr.title, "Faire bouillir l’eau");
  EXPECT_NE(fr.text.find("Au-dessus de 2 000 mètres"), std::string::npos) << fr.text;
}

}  // namespace
}  // namespace stash
