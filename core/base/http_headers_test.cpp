/*
 * Checks the HTTP helpers directly, without a server or socket. Path cleaning, percent-decoding
 * and host splitting run through tables of inputs and expected results, while encoding is checked
 * by decoding back to the same text. Header and query lookups work on objects filled by hand. Body
 * reading gets a fake reader that returns short pieces, so the cap is tested across several reads.
 * Date parsing takes one moment in three spellings and then a list of malformed texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/base/http.h"

namespace stash::http {
namespace {

// Only whole "." and ".." segments are special, so "/..." and "/a/..b/c" come back unchanged. The
// final slash survives in "/a/./" but not in "/a/.", which does not end in one.
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},           {"/", "/"},         {"//", "/"},
      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/../../x", "/x"}, {"/a/../..//b/", "/b/"},
      {"a/b", "/a/b"},     {"/a/.", "/a"},     {"/a/./", "/a/"},
      {"/..", "/"},        {"/...", "/..."},   {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(PercentDecode, Cases) {
  struct Case {
    const char* in;
    bool plus;
    const char* want;  // nullptr: a bad escape
  };
  const Case cases[] = {
      {"/a%20b", false, "/a b"}, {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%41%6a", false, "Aj"},   {"%2F", false, "/"},     {"%", false, nullptr},
      {"%4", false, nullptr},    {"%zz", false, nullptr}, {"ab%", true, nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = percentDecode(c.in, out, c.plus);
    if (!c.want) {
      EXPECT_FALSE(ok) << c.in;
    } else {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
  std::string out;
  ASSERT_TRUE(percentDecode("%00x", out, false));
  // The length is given because the constructor from a C string would stop at the NUL.
  EXPECT_EQ(out, std::string("\0x", 2));
}

TEST(PercentEncode, DecodesBackToTheSameText) {
  // Mixes reserved characters, control and non-ASCII bytes. The NUL is appended separately, since
  // inside the literal it would end the text.
  const std::string odd = std::string("/a b/%/?#\\\"<>\x01\xff/é/+&=") + '\0';
  std::string back;
  // The plus flag must match the encoder: the path form leaves '+' as it is, while the query form
  // writes a space as '+'.
  ASSERT_TRUE(percentDecode(percentEncodePath(odd), back, false));
  EXPECT_EQ(back, odd);
  ASSERT_TRUE(percentDecode(percentEncodeQuery(odd), back, true));
  EXPECT_EQ(back, odd);
  EXPECT_EQ(percentEncodePath("/maps/a b?.pmtiles"), "/maps/a%20b%3F.pmtiles");
  EXPECT_EQ(percentEncodeQuery("a b&c=d"), "a+b%26c%3Dd");
}

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"localhost:8723", true, "localhost", "8723"},
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:5000", true, "::1", "5000"},
      {"[::1]", true, "::1", ""},
      {"kit.local", true, "kit.local", ""},
      {"", true, "", ""},
      {"host:", true, "host", ""},
      {"::1", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[[::1]]:1", false, "", ""},
      {"a]:1", false, "", ""},
      {"[::1]:1:2", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(splitHostPort(c.in, h, p), c.ok) << c.in;
    // After a refusal only the return value is checked, so the host and port in those rows are
    // fillers.
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("content-type", "text/plain");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.get("set-cookie"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.has("Content-Type"));
  EXPECT_EQ(h.get("missing"), "");

  // set replaces every copy and keeps the first one's place.
  h.set("set-cookie", "c=3");
  // Three headers were added; set() merged the two cookies into one.
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].value, "c=3");
  EXPECT_EQ(h.all()[1].name, "content-type");
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("content-type"));
}

TEST(RequestQuery, FirstDecodedValue) {
  Request r;
  // Covers a repeated key, escapes in a value, an empty value, a key without '=', a bad escape, an
  // empty pair and a second '='.
  r.rawQuery = "q=hello+world&n=%41%42&empty=&flag&bad=%zz&q=second&&x=1=2";
  EXPECT_EQ(r.query("q"), "hello world");
  EXPECT_EQ(r.query("n"), "AB");
  EXPECT_EQ(r.query("x"), "1=2");
  EXPECT_TRUE(r.hasQuery("empty"));
  EXPECT_TRUE(r.hasQuery("flag"));
  EXPECT_EQ(r.query("flag"), "");
  // A pair with a bad escape is skipped, as if absent.
  EXPECT_FALSE(r.hasQuery("bad"));
  EXPECT_FALSE(r.hasQuery("Q"));
  EXPECT_EQ(r.query("missing"), "");
}

// Hands out its text a few bytes at a time.
class PieceReader : public BodyReader {
 public:
  explicit PieceReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // At most three bytes a call, so ten characters arrive as 3, 3, 3 and 1, and then 0 marks the
    // end.
    size_t k = std::min({n, size_t{3}, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST(RequestReadBody, Caps) {
  struct Case {
    size_t cap;
    bool ok;
  };
  // The text is ten bytes: cap 10 just fits, cap 9 fails on the one extra byte, and SIZE_MAX tests
  // the guard against wrapping.
  const Case cases[] = {{10, true}, {11, true}, {9, false}, {0, false}, {SIZE_MAX, true}};
  for (const auto& c : cases) {
    // A new reader for each cap, because the position does not rewind.
    PieceReader body("0123456789");
    Request r;
    r.body = &body;
    auto got = r.readBody(c.cap);
    ASSERT_EQ(got.has_value(), c.ok) << c.cap;
    if (c.ok) {
      EXPECT_EQ(*got, "0123456789") << c.cap;
    } else {
      EXPECT_EQ(got.error().kind, ErrorKind::badInput);
      EXPECT_EQ(got.error().message, "http: request body too large");
    }
  }
  Request none;
  // The fallback "x" shows up only on an error, so "" proves that a missing body is a success.
  EXPECT_EQ(none.readBody(5).value_or("x"), "");
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same second in the three date forms HTTP accepts; the two-digit year 94 must be read as
  // 1994.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    std::time_t t = 0;
    EXPECT_TRUE(parseHttpDate(text, t)) << text;
    EXPECT_EQ(t, 784111777) << text;
  }
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    // Left unset because only the return value matters for a bad date.
    std::time_t t;
    EXPECT_FALSE(parseHttpDate(bad, t)) << bad;
  }
}

}  // namespace
}  // namespace stash::http
