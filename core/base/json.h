#pragma once
// The JSON layer: one declarative description per record serves both reading
// and writing.
//
// Reading is lenient: members apply in document order, each to the field with
// exactly its name, else to the field that matches without regard to letter
// case; a later member replaces an earlier one; unknown members are skipped;
// null leaves the field as it was; a value of the wrong type is an error that
// names the member.
//
// Writing: records in member order, maps with sorted keys, lists that were
// never filled as null, integral numbers without a fraction.
//
// A record lists its members once:
//
//   struct ItemFile {
//     std::string url, dest, sha256;
//     std::vector<std::string> fallbackUrls;
//     static constexpr auto members = std::tuple{
//         json::member("url", &ItemFile::url), json::member("dest", &ItemFile::dest),
//         json::member("sha256", &ItemFile::sha256, json::omitEmpty),
//         json::member("fallback_urls", &ItemFile::fallbackUrls, json::omitEmpty)};
//   };

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace stash::json {

// A writable document; objects keep insertion order so records keep theirs.
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Parsed documents

// A parsed value with every object member in document order, duplicates kept.
struct Node {
  enum class Type { null, boolean, integer, unsignedInt, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInt = 0;
  double number = 0;
  std::string text;  // string value, or the source text of a number
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  // The destructor is defined out of line: clang cannot instantiate the
  // members' pair type inside Node's own definition, where Node is incomplete.
  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  bool isNull() const { return type == Type::null; }
  bool isObject() const { return type == Type::object; }
  bool isArray() const { return type == Type::array; }
  bool isString() const { return type == Type::string; }
  bool isNumber() const {
    return type == Type::integer || type == Type::unsignedInt || type == Type::number;
  }

  // The member a lenient reader would apply to a field of this name: the last
  // non-null member whose name matches without regard to case. nullptr if none.
  const Node* get(std::string_view name) const;
  // The member's text when it is a string, else fallback.
  std::string getString(std::string_view name, std::string fallback = {}) const;

  // The value as a writable document (duplicate members collapse; the later wins).
  Json toJson() const;
  // A document as a Node (integers that fit are signed, as parse gives them).
  static Node fromJson(const Json& v);
  // Name of the value's type as messages show it: "string", "number", ...
  const char* typeName() const;
};

// Parses exactly one JSON value (white space around it allowed). Nesting
// deeper than kMaxDepth is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 512;
Result<Node> parse(std::string_view text);

// ---------------------------------------------------------------------------
// Record descriptions

enum class Omit {
  never,       // always written; an empty list is written as null
  empty,       // left out when empty: "", 0, false, empty list or map, absent optional
  neverArray,  // always written; an empty list is written as []
};
inline constexpr Omit always = Omit::never;
inline constexpr Omit omitEmpty = Omit::empty;
inline constexpr Omit alwaysArray = Omit::neverArray;

template <class C, class F>
struct Member {
  std::string_view name;
  F C::*ptr;
  Omit omit;
};

template <class C, class F>
constexpr Member<C, F> member(std::string_view name, F C::*ptr, Omit omit = always) {
  return {name, ptr, omit};
}

// A member kept as JSON: read whole, written back semantically unchanged.
// The value is immutable and shared: copies of a Raw, and Raw members read
// from one document, share its memory instead of copying it.
struct Raw {
  std::shared_ptr<const Json> value;  // absent when the member was missing or null
  Raw() = default;
  explicit Raw(Json v) : value(std::make_shared<const Json>(std::move(v))) {}
  explicit Raw(std::shared_ptr<const Json> v) : value(std::move(v)) {}
  bool empty() const { return !value; }
};

template <class T>
concept Record = requires {
  T::members;
};

// ---------------------------------------------------------------------------
// Reading

namespace detail {

Error typeError(const Node& n, std::string_view path, const char* want);
std::string joinPath(std::string_view path, std::string_view name);
std::string indexPath(std::string_view path, size_t i);
bool asciiEqualFold(std::string_view a, std::string_view b);

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace detail

template <class T>
Status decode(const Node& n, T& out, std::string_view path = {});

namespace detail {

// The field a member of this name applies to: the one of exactly this name,
// otherwise the first whose name folds equal; -1 for none.
template <Record T>
int pickMember(std::string_view name) {
  int exact = -1, folded = -1, i = 0;
  std::apply(
      [&](const auto&... m) {
        ((m.name == name ? (exact < 0 ? exact = i : 0)
                         : (folded < 0 && asciiEqualFold(m.name, name) ? folded = i : 0),
          ++i),
         ...);
      },
      T::members);
  return exact >= 0 ? exact : folded;
}

template <Record T>
Status decodeRecord(const Node& n, T& out, std::string_view path) {
  if (!n.isObject())
    return std::unexpected(typeError(n, path, "object"));
  constexpr auto& ms = T::members;
  for (const auto& [name, value] : n.members) {
    if (value.isNull())
      continue;
    const int pick = pickMember<T>(name);
    if (pick < 0)
      continue;
    Status st;
    int i = 0;
    std::apply(
        [&](const auto&... m) {
          ((i++ == pick ? (st = decode(value, out.*(m.ptr), joinPath(path, m.name)), 0) : 0), ...);
        },
        ms);
    if (!st)
      return st;
  }
  return {};
}

}  // namespace detail

template <class T>
Status decode(const Node& n, T& out, std::string_view path) {
  using detail::typeError;
  if constexpr (detail::isOptional<T>::value) {
    if (n.isNull())
      return {};
    if (!out)
      out.emplace();
    return decode(n, *out, path);
  } else if (n.isNull()) {
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!n.isString())
      return std::unexpected(typeError(n, path, "string"));
    out = n.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.type != Node::Type::boolean)
      return std::unexpected(typeError(n, path, "boolean"));
    out = n.boolean;
  } else if constexpr (std::is_integral_v<T>) {
    if (n.type == Node::Type::integer) {
      if (n.integer < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n.integer > 0 && static_cast<uint64_t>(n.integer) > std::numeric_limits<T>::max()))
        return std::unexpected(typeError(n, path, "integer in range"));
      out = static_cast<T>(n.integer);
    } else if (n.type == Node::Type::unsignedInt) {
      if (n.unsignedInt > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(typeError(n, path, "integer in range"));
      out = static_cast<T>(n.unsignedInt);
    } else {
      return std::unexpected(typeError(n, path, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (n.type) {
      case Node::Type::integer:
        out = static_cast<T>(n.integer);
        break;
      case Node::Type::unsignedInt:
        out = static_cast<T>(n.unsignedInt);
        break;
      case Node::Type::number:
        out = static_cast<T>(n.number);
        break;
      default:
        return std::unexpected(typeError(n, path, "number"));
    }
  } else if constexpr (detail::isVector<T>::value) {
    if (!n.isArray())
      return std::unexpected(typeError(n, path, "array"));
    out.clear();
    out.resize(n.items.size());
    for (size_t i = 0; i < n.items.size(); i++) {
      if (auto st = decode(n.items[i], out[i], detail::indexPath(path, i)); !st)
        return st;
    }
  } else if constexpr (detail::isMap<T>::value) {
    if (!n.isObject())
      return std::unexpected(typeError(n, path, "object"));
    for (const auto& [k, v] : n.members) {
      if (v.isNull())
        continue;
      if (auto st = decode(v, out[k], detail::joinPath(path, k)); !st)
        return st;
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.value = std::make_shared<const Json>(n.toJson());
  } else if constexpr (std::is_same_v<T, Json>) {
    out = n.toJson();
  } else if constexpr (std::is_same_v<T, Node>) {
    out = n;
  } else if constexpr (Record<T>) {
    return detail::decodeRecord(n, out, path);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading straight from a document
//
// The same rules as decode() from a Node, over a parsed document that keeps
// every object member in document order, duplicates included. Raw members
// are not copied: they point into the document, which lives as long as one
// of them does. Large bodies are read this way at about the cost of
// nlohmann's own parse.

// Empties a document (of either nlohmann type) from the leaves up before it
// is destroyed. nlohmann's destructor first moves all children of a
// container into a list of their own, which for a long array holds its
// memory twice over for a moment; emptied, there is nothing left to move.
// Documents from parseDocument are released so when they go.
template <class J>
void release(J& v) {
  if (v.is_array()) {
    auto& items = *v.template get_ptr<typename J::array_t*>();
    while (!items.empty()) {
      release(items.back());
      items.pop_back();
    }
  } else if (v.is_object()) {
    auto& members = *v.template get_ptr<typename J::object_t*>();
    while (!members.empty()) {
      auto last = std::prev(members.end());
      release(last->second);
      members.erase(last);
    }
  }
}

// Parses exactly one JSON value into a document whose objects keep every
// member in document order, duplicates included (so it is for decodeDoc,
// not for writing out). Nesting is limited as in parse().
Result<std::shared_ptr<Json>> parseDocument(std::string_view text);

namespace detail {

Error typeError(const Json& n, std::string_view path, const char* want);
// Collapses duplicate members throughout v (the later value wins, in the
// place of the first), as a document written out must have them.
void collapseDuplicates(Json& v);

}  // namespace detail

// Decodes v, a value inside the document that owner keeps alive. With a
// writable document, Raw subtrees have their duplicate members collapsed
// first; a read-only one must have none (a Raw's value never has).
template <class J, class T>
Status decodeDoc(J& v, const std::shared_ptr<J>& owner, T& out, std::string_view path = {});

namespace detail {

template <Record T, class J>
Status decodeDocRecord(J& v, const std::shared_ptr<J>& owner, T& out, std::string_view path) {
  if (!v.is_object())
    return std::unexpected(typeError(v, path, "object"));
  constexpr auto& ms = T::members;
  for (auto& [name, value] : v.items()) {
    if (value.is_null())
      continue;
    const int pick = pickMember<T>(name);
    if (pick < 0)
      continue;
    Status st;
    int i = 0;
    std::apply(
        [&](const auto&... m) {
          ((i++ == pick ? (st = decodeDoc(value, owner, out.*(m.ptr), joinPath(path, m.name)), 0)
                        : 0),
           ...);
        },
        ms);
    if (!st)
      return st;
  }
  return {};
}

}  // namespace detail

template <class J, class T>
Status decodeDoc(J& v, const std::shared_ptr<J>& owner, T& out, std::string_view path) {
  using detail::typeError;
  if constexpr (detail::isOptional<T>::value) {
    if (v.is_null())
      return {};
    if (!out)
      out.emplace();
    return decodeDoc(v, owner, *out, path);
  } else if (v.is_null()) {
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string())
      return std::unexpected(typeError(v, path, "string"));
    out = v.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean())
      return std::unexpected(typeError(v, path, "boolean"));
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(typeError(v, path, "integer in range"));
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto n = v.template get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > std::numeric_limits<T>::max()))
        return std::unexpected(typeError(v, path, "integer in range"));
      out = static_cast<T>(n);
    } else {
      return std::unexpected(typeError(v, path, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number_unsigned()) {
      out = static_cast<T>(v.template get<uint64_t>());
    } else if (v.is_number_integer()) {
      out = static_cast<T>(v.template get<int64_t>());
    } else if (v.is_number_float()) {
      out = static_cast<T>(v.template get<double>());
    } else {
      return std::unexpected(typeError(v, path, "number"));
    }
  } else if constexpr (detail::isVector<T>::value) {
    if (!v.is_array())
      return std::unexpected(typeError(v, path, "array"));
    out.clear();
    out.resize(v.size());
    size_t i = 0;
    for (auto& e : v) {
      if (auto st = decodeDoc(e, owner, out[i], detail::indexPath(path, i)); !st)
        return st;
      i++;
    }
  } else if constexpr (detail::isMap<T>::value) {
    if (!v.is_object())
      return std::unexpected(typeError(v, path, "object"));
    for (auto& [k, e] : v.items()) {
      if (e.is_null())
        continue;
      if (auto st = decodeDoc(e, owner, out[k], detail::joinPath(path, k)); !st)
        return st;
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    if constexpr (!std::is_const_v<J>)
      detail::collapseDuplicates(v);
    out.value = std::shared_ptr<const Json>(owner, &v);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
    detail::collapseDuplicates(out);
  } else if constexpr (std::is_same_v<T, Node>) {
    out = Node::fromJson(v);
  } else if constexpr (Record<T>) {
    return detail::decodeDocRecord(v, owner, out, path);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
  return {};
}

// Decodes a Raw's value (a read-only document of its own) into a T; Raw
// members of T share the Raw's memory.
template <class T>
Status decodeRaw(const Raw& raw, T& out) {
  if (!raw.value)
    return {};
  return decodeDoc(*raw.value, raw.value, out);
}

// Parses text and decodes it into a T. Errors: the parser's message, or
// "cannot read <type> into <member> (want <type>)" naming the member.
template <class T>
Result<T> read(std::string_view text) {
  auto doc = parseDocument(text);
  if (!doc)
    return std::unexpected(doc.error());
  T out{};
  if (auto st = decodeDoc(**doc, *doc, out); !st)
    return std::unexpected(st.error());
  return out;
}

// Decodes into an existing value, so fields the text does not name keep theirs.
template <class T>
Status readInto(std::string_view text, T& out) {
  auto doc = parseDocument(text);
  if (!doc)
    return std::unexpected(doc.error());
  return decodeDoc(**doc, *doc, out);
}

// ---------------------------------------------------------------------------
// Writing

template <class T>
Json encode(const T& v);

namespace detail {

template <class T>
bool isEmpty(const T& v) {
  if constexpr (detail::isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || detail::isVector<T>::value ||
                       detail::isMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else {
    return false;  // records are never "empty"
  }
}

Json encodeDouble(double v);

}  // namespace detail

template <class T>
Json encode(const T& v) {
  if constexpr (detail::isOptional<T>::value) {
    return v ? encode(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return Json(std::string(v));
  } else if constexpr (std::is_same_v<T, const char*>) {
    return Json(std::string(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::encodeDouble(static_cast<double>(v));
  } else if constexpr (detail::isVector<T>::value) {
    if (v.empty())
      return Json(nullptr);
    Json a = Json::array();
    for (const auto& e : v)
      a.push_back(encode(e));
    return a;
  } else if constexpr (detail::isMap<T>::value) {
    Json o = Json::object();
    for (const auto& [k, e] : v)
      o[k] = encode(e);  // std::map iterates sorted
    return o;
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.value ? *v.value : Json(nullptr);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Json(v);
  } else if constexpr (Record<T>) {
    Json o = Json::object();
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                const auto& f = v.*(m.ptr);
                if (m.omit == omitEmpty && detail::isEmpty(f))
                  return;
                Json e = encode(f);
                if constexpr (detail::isVector<std::decay_t<decltype(f)>>::value) {
                  if (m.omit == alwaysArray && f.empty())
                    e = Json::array();
                }
                o[std::string(m.name)] = std::move(e);
              }(),
              ...);
        },
        T::members);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

// File and standard-output form: two-space indent (or the given number of
// blanks), "<", ">" and "&" inside strings written as \u003c, \u003e,
// \u0026. No line break at the end.
std::string dumpIndented(const Json& j, int indent = 2);
// HTTP form: compact, no HTML escaping, no line break (writeJSON adds one).
std::string dumpCompact(const Json& j);

template <class T>
std::string toIndented(const T& v) {
  return dumpIndented(encode(v));
}
namespace detail {

// Appends compact JSON text to a string through nlohmann's serializer, so a
// record is written without first being built as a document.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out);
  void text(std::string_view s) { out_.append(s); }
  void value(const Json& j);
  void string(std::string_view s);

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> ser_;
  Json scratch_ = std::string();  // a reused string value for string()
};

template <class T>
void writeCompact(CompactWriter& w, const T& v) {
  if constexpr (isOptional<T>::value) {
    if (v)
      writeCompact(w, *v);
    else
      w.text("null");
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.text(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    w.text(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.value(encodeDouble(static_cast<double>(v)));
  } else if constexpr (isVector<T>::value) {
    if (v.empty()) {
      w.text("null");
      return;
    }
    w.text("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first)
        w.text(",");
      first = false;
      writeCompact(w, e);
    }
    w.text("]");
  } else if constexpr (isMap<T>::value) {
    w.text("{");
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map iterates sorted
      if (!first)
        w.text(",");
      first = false;
      w.string(k);
      w.text(":");
      writeCompact(w, e);
    }
    w.text("}");
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.value)
      w.value(*v.value);
    else
      w.text("null");
  } else if constexpr (std::is_same_v<T, Json>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.value(Json(v));
  } else if constexpr (Record<T>) {
    w.text("{");
    bool first = true;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                const auto& f = v.*(m.ptr);
                if (m.omit == omitEmpty && isEmpty(f))
                  return;
                if (!first)
                  w.text(",");
                first = false;
                w.text("\"");
                w.text(m.name);  // member names are plain words
                w.text("\":");
                if constexpr (isVector<std::decay_t<decltype(f)>>::value) {
                  if (m.omit == alwaysArray && f.empty()) {
                    w.text("[]");
                    return;
                  }
                }
                writeCompact(w, f);
              }(),
              ...);
        },
        T::members);
    w.text("}");
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

}  // namespace detail

// The same text as dumpCompact(encode(v)), written straight from the record.
// reserve: the size the text is expected to reach, when known.
template <class T>
std::string toCompact(const T& v, size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  detail::CompactWriter w(out);
  detail::writeCompact(w, v);
  return out;
}

}  // namespace stash::json
