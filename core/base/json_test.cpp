/*
 * Checks the JSON layer by its results: text goes in through read, parse or decodeRaw and comes
 * out through encode with a dump function, or straight through toCompact. Rec and its nested Inner
 * supply the mix of field types and omit settings. Output is mostly compared as exact text, so a
 * change to a member's name, place or omit setting in Rec also changes the expected strings.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

namespace stash::json {
namespace {

struct Inner {
  std::string name;
  long long count = 0;
  static constexpr auto members =
      std::tuple{member("name", &Inner::name), member("count", &Inner::count, omitEmpty)};
};

// The place of id before Id in the member list matters: a key such as "iD" matches neither exactly
// and goes to the first name that folds equal, which is id.
struct Rec {
  std::string id;
  std::string Id;  // a field whose name differs from "id" only in case
  double size = 0;
  int whole = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::vector<std::string> list;
  std::map<std::string, std::string> byName;
  std::optional<Inner> inner;
  std::optional<int> zoom;
  Raw extra;
  static constexpr auto members = std::tuple{member("id", &Rec::id),
                                             member("Id", &Rec::Id, omitEmpty),
                                             member("size_mb", &Rec::size),
                                             member("whole", &Rec::whole, omitEmpty),
                                             member("flag", &Rec::flag, omitEmpty),
                                             member("tags", &Rec::tags),
                                             member("list", &Rec::list, alwaysArray),
                                             member("by_name", &Rec::byName, omitEmpty),
                                             member("inner", &Rec::inner, omitEmpty),
                                             member("zoom", &Rec::zoom, omitEmpty),
                                             member("extra", &Rec::extra, omitEmpty)};
};

TEST(JsonRead, LenientCases) {
  struct Case {
    const char* text;
    // Also selects the branch in the loop below: with nullptr there, the remaining expected values
    // are not looked at.
    const char* id;  // expected id, nullptr when the read must fail
    const char* Id;  // expected Id
    double size;
    const char* err;  // text the error must contain
  };
  // Both whole numbers that fail do so for different reasons: 3.0 is parsed as a floating-point
  // value, which an integer field refuses even without a fraction, while 99999999999 is an integer
  // but above the int maximum of 2147483647. Names such as inner.count and tags[1] show the path
  // growing as decoding descends.
  const Case cases[] = {
      {R"({"id":"a","size_mb":1.5})", "a", "", 1.5, nullptr},
      {R"({"ID":"a","SIZE_MB":2})", "a", "", 2, nullptr},            // case-insensitive
      {R"({"Id":"exact","id":"low"})", "low", "exact", 0, nullptr},  // exact match wins
      {R"({"iD":"folded"})", "folded", "", 0, nullptr},              // first folded field
      {R"({"id":"a","id":"b"})", "b", "", 0, nullptr},               // later wins
      {R"({"id":"a","ID":"b","id":"c"})", "c", "", 0, nullptr},      // later wins, mixed case
      {R"({"id":"a","id":null})", "a", "", 0, nullptr},              // null leaves it
      {R"({"unknown":{"x":[1,2]},"id":"z"})", "z", "", 0, nullptr},  // unknown skipped
      {R"(  {"id":"w"}  )", "w", "", 0, nullptr},
      {R"({"size_mb":"big"})", nullptr, nullptr, 0, "size_mb"},  // wrong type names member
      {R"({"whole":1.5})", nullptr, nullptr, 0, "whole"},        // fraction into integer
      {R"({"whole":3.0})", nullptr, nullptr, 0, "whole"},
      {R"({"whole":99999999999})", nullptr, nullptr, 0, "whole"},  // out of range
      {R"({"inner":{"count":"x"}})", nullptr, nullptr, 0, "inner.count"},
      {R"({"tags":["a",1]})", nullptr, nullptr, 0, "tags[1]"},
      {R"([1,2])", nullptr, nullptr, 0, "object"},
      {R"({"id":"a"} {"id":"b"})", nullptr, nullptr, 0, ""},  // exactly one value
      {R"({"id":"a")", nullptr, nullptr, 0, ""},
      {"", nullptr, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = read<Rec>(c.text);
    if (!c.id) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.err), std::string::npos)
          << c.text << ": " << r.error().message;
      // A failed read holds no record, so the field checks must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->Id, c.Id) << c.text;
    EXPECT_EQ(r->size, c.size) << c.text;
  }
}

TEST(JsonRead, NestedAndOptional) {
  auto r = read<Rec>(R"({"inner":{"NAME":"n","count":3},"zoom":0,"by_name":{"b":"2","a":"1"},
                          "extra":{"z":1,"a":[true,null]},"tags":["x","y"]})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->inner);
  EXPECT_EQ(r->inner->name, "n");
  EXPECT_EQ(r->inner->count, 3);
  // Tests presence, not the value: a zero in the text still fills the optional.
  ASSERT_TRUE(r->zoom);
  EXPECT_EQ(*r->zoom, 0);
  EXPECT_EQ(r->byName.at("a"), "1");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(r->extra.value);
  EXPECT_EQ((*r->extra.value)["a"][0], true);
}

TEST(JsonRead, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  // The brackets are also never closed, so the wording is checked to tell the depth limit of 512
  // from an ordinary syntax error.
  EXPECT_NE(r.error().message.find("nesting"), std::string::npos);
}

TEST(JsonWrite, FieldOrderOmitAndNull) {
  Rec r;
  r.id = "a";
  r.size = 3;
  // tags and list are both empty here; only alwaysArray turns the null into []. The double 3 is
  // written without a fraction.
  EXPECT_EQ(dumpCompact(encode(r)), R"({"id":"a","size_mb":3,"tags":null,"list":[]})");

  r.size = 1.25;
  r.byName = {{"z", "1"}, {"a", "2"}};
  r.zoom = 0;  // present optionals are written even when zero
  r.tags = {"t"};
  EXPECT_EQ(
      dumpCompact(encode(r)),
      R"({"id":"a","size_mb":1.25,"tags":["t"],"list":[],"by_name":{"a":"2","z":"1"},"zoom":0})");
}

TEST(JsonWrite, EscapingInBothForms) {
  Json j = Json::object();
  j["t"] = "<a> & \"b\"";
  EXPECT_EQ(dumpCompact(j), R"({"t":"<a> & \"b\""})");
  EXPECT_EQ(dumpIndented(j), "{\n  \"t\": \"\\u003ca\\u003e \\u0026 \\\"b\\\"\"\n}");
  // Invalid UTF-8 is replaced, not fatal.
  j["t"] = std::string(
      "a\xff"
      "b");
  // EF BF BD is U+FFFD, one replacement for the one bad byte. The literal is split because a hex
  // escape takes in following hex digits, and b is one.
  EXPECT_EQ(dumpCompact(j),
            "{\"t\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(JsonWrite, RawMembersSurviveARoundTrip) {
  const char* text = R"({"id":"x","size_mb":0,"extra":{"b":[1,2.5,"s"],"a":{"n":null}}})";
  auto r = read<Rec>(text);
  ASSERT_TRUE(r);
  auto again = read<Rec>(dumpCompact(encode(*r)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->extra.value, *r->extra.value);
  // Member order inside the raw value is kept.
  EXPECT_EQ(dumpCompact(*r->extra.value), R"({"b":[1,2.5,"s"],"a":{"n":null}})");
}

TEST(JsonRead, RawMembersShareTheDocumentWithDuplicatesFolded) {
  auto r = read<Rec>(R"({"id":"x","extra":{"a":1,"b":[{"k":1,"k":2}],"a":3}})");
  ASSERT_TRUE(r) << r.error().message;
  // As a document written out must be: one member each, the later value in
  // the first place.
  EXPECT_EQ(dumpCompact(*r->extra.value), R"({"a":3,"b":[{"k":2}]})");
  // Copies and records decoded from a raw value share its memory.
  Rec copy = *r;
  EXPECT_EQ(copy.extra.value.get(), r->extra.value.get());
  // decodeRaw reads this document as const, so duplicates are not collapsed on the way; the text
  // must have none.
  Raw list{Json::parse(R"([{"id":"one","extra":[1,2]},{"id":"two"}])")};
  std::vector<Rec> recs;
  ASSERT_TRUE(decodeRaw(list, recs));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].id, "two");
  // The pointer leads into the list's own document, and its shared ownership keeps that whole
  // document alive.
  EXPECT_EQ(recs[0].extra.value.get(), &(*list.value)[0]["extra"]);
}

// Written straight from the record, the text is that of the document form,
// long texts included (escaped piece by piece, invalid bytes replaced).
TEST(JsonWrite, CompactTextEqualsTheDocumentForm) {
  std::string longText;
  // Yields pieces of 4 or 6 bytes, about 222,000 in total, mixing two-, three- and four-byte
  // characters with ones that need escaping. The substr(70000) below needs the text to be at least
  // that long, or it throws.
  for (int i = 0; i < 40000; i++)
    longText += i % 7 == 0 ? "\xC3\xA9\"<" : i % 11 == 0 ? "\xE2\x82\xAC\n" : "ab\xF0\x9F\x98\x80";
  longText += "\xff\x80tail";
  Rec r;
  r.id = longText;
  r.Id = "x\"y";
  r.size = 2.5;
  r.whole = -3;
  r.flag = true;
  r.tags = {"a", longText.substr(70000)};
  // The line break in a key checks that map keys are escaped like values.
  r.byName = {{"z\n", "1"}, {"a", "2"}};
  // The zero count is left out, which covers omission inside a nested record.
  r.inner = Inner{"n", 0};
  r.zoom = 0;
  r.extra = Raw{Json::parse(R"({"b":[1,2.5,"s"],"a":null})")};
  EXPECT_EQ(toCompact(r), dumpCompact(encode(r)));
  Rec empty;
  EXPECT_EQ(toCompact(empty), dumpCompact(encode(empty)));
  // Equality of the two writers would also hold if both were wrong in the same way, so the text
  // itself is pinned here.
  EXPECT_EQ(toCompact(empty), R"({"id":"","size_mb":0,"tags":null,"list":[]})");
}

TEST(JsonNode, GetIsCaseInsensitiveAndLaterWins) {
  auto n = parse(R"({"Model":"a","model":"b","other":null,"OTHER":1})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->getString("MODEL"), "b");
  // The exactly spelled member is null and is passed over in favour of OTHER.
  ASSERT_NE(n->get("other"), nullptr);
  EXPECT_EQ(n->get("other")->integer, 1);
  EXPECT_EQ(n->get("missing"), nullptr);
}

}  // namespace
}  // namespace stash::json
