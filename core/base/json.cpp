#include "core/base/json.h"

#include <algorithm>
#include <cstdio>

#include "core/base/strf.h"

namespace stash::json {

namespace {

// What both tree builders share: the stack of open containers, member
// keys, the depth limit and the parser's error. Derived places each value
// in the tree and returns where it went.
template <class V, class Derived>
class TreeBuilder {
 public:
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the reason.
    if (auto p = error_.find("] "); p != std::string::npos)
      error_ = error_.substr(p + 2);
    return false;
  }
  const std::string& error() const { return error_; }

 protected:
  bool put(V&& v) {
    static_cast<Derived*>(this)->place(std::move(v));
    return true;
  }
  bool open(V&& v) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = strf("nesting deeper than %d levels", kMaxDepth);
      return false;
    }
    stack_.push_back(static_cast<Derived*>(this)->place(std::move(v)));
    return true;
  }

  std::vector<V*> stack_;  // pointers stay valid: only the top container grows
  std::string key_;
  std::string error_;
};

// Builds Nodes from nlohmann's SAX events, so every member is seen in
// document order (its DOM would collapse duplicates to their first place).
class NodeBuilder : public TreeBuilder<Node, NodeBuilder> {
 public:
  explicit NodeBuilder(Node& root) : root_(root) {}

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.type = Node::Type::boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(int64_t v) {
    Node n;
    n.type = Node::Type::integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(uint64_t v) {
    Node n;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n.type = Node::Type::integer;
      n.integer = static_cast<int64_t>(v);
    } else {
      n.type = Node::Type::unsignedInt;
      n.unsignedInt = v;
    }
    return put(std::move(n));
  }
  bool number_float(double v, const std::string& text) {
    Node n;
    n.type = Node::Type::number;
    n.number = v;
    n.text = text;
    return put(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.type = Node::Type::string;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool start_object(std::size_t) {
    Node n;
    n.type = Node::Type::object;
    return open(std::move(n));
  }
  bool start_array(std::size_t) {
    Node n;
    n.type = Node::Type::array;
    return open(std::move(n));
  }

  Node* place(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& top = *stack_.back();
    if (top.type == Node::Type::object) {
      top.members.emplace_back(std::move(key_), std::move(n));
      return &top.members.back().second;
    }
    top.items.push_back(std::move(n));
    return &top.items.back();
  }

 private:
  Node& root_;
};

// Builds a document from nlohmann's SAX events, appending every member to
// its object in document order, duplicates included (nlohmann's own DOM
// builder would fold a duplicate into the first's place).
class DocBuilder : public TreeBuilder<Json, DocBuilder> {
 public:
  explicit DocBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(int64_t v) { return put(Json(v)); }
  bool number_unsigned(uint64_t v) {
    // As parse() gives them: integers that fit are signed.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return put(Json(static_cast<int64_t>(v)));
    return put(Json(v));
  }
  bool number_float(double v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_object()) {
      // The ordered map is a vector of pairs underneath; appending to it
      // keeps a duplicate as a member of its own.
      auto& members = *top.get_ptr<Json::object_t*>();
      auto& list = static_cast<std::vector<Json::object_t::value_type>&>(members);
      list.emplace_back(std::move(key_), std::move(v));
      return &list.back().second;
    }
    auto& items = *top.get_ptr<Json::array_t*>();
    items.push_back(std::move(v));
    return &items.back();
  }

 private:
  Json& root_;
};

// Runs nlohmann's SAX parser over text with a builder.
template <class B>
Status runParser(std::string_view text, B& b) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return fail(ErrorKind::badInput, e.what());
  }
  if (!ok)
    return fail(ErrorKind::badInput, b.error().empty() ? "invalid JSON" : b.error());
  return {};
}

// Whether no UTF-8 character runs across position i of s: s[i] is no
// continuation byte, or the three before it are too (so no lead byte of a
// character holding s[i] is near enough). Always true within 3 steps back.
bool characterStarts(std::string_view s, size_t i) {
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (!cont(i))
    return true;
  return i >= 3 && cont(i - 1) && cont(i - 2) && cont(i - 3);
}

bool hasDuplicateKeys(const Json::object_t& object) {
  const auto& members = static_cast<const std::vector<Json::object_t::value_type>&>(object);
  const size_t n = members.size();
  if (n < 2)
    return false;
  if (n <= 16) {
    for (size_t i = 0; i < n; i++) {
      for (size_t j = i + 1; j < n; j++) {
        if (members[i].first == members[j].first)
          return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (const auto& m : members)
    keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

std::string escapeHtmlChars(std::string s) {
  // "<", ">" and "&" only occur inside strings in serialised JSON, so a plain
  // text pass is exact.
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<Node> parse(std::string_view text) {
  Node root;
  NodeBuilder b(root);
  if (auto st = runParser(text, b); !st)
    return std::unexpected(st.error());
  return root;
}

Node::~Node() = default;

const Node* Node::get(std::string_view name) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members) {
    if (!v.isNull() && detail::asciiEqualFold(k, name))
      found = &v;
  }
  return found;
}

std::string Node::getString(std::string_view name, std::string fallback) const {
  const Node* n = get(name);
  return n && n->isString() ? n->text : fallback;
}

Json Node::toJson() const {
  switch (type) {
    case Type::null:
      return Json(nullptr);
    case Type::boolean:
      return Json(boolean);
    case Type::integer:
      return Json(integer);
    case Type::unsignedInt:
      return Json(unsignedInt);
    case Type::number:
      return Json(number);
    case Type::string:
      return Json(text);
    case Type::array: {
      Json a = Json::array();
      for (const auto& i : items)
        a.push_back(i.toJson());
      return a;
    }
    case Type::object: {
      Json o = Json::object();
      for (const auto& [k, v] : members)
        o[k] = v.toJson();
      return o;
    }
  }
  return Json(nullptr);
}

const char* Node::typeName() const {
  switch (type) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean";
    case Type::integer:
    case Type::unsignedInt:
      return "integer";
    case Type::number:
      return "number";
    case Type::string:
      return "string";
    case Type::array:
      return "array";
    case Type::object:
      return "object";
  }
  return "value";
}

Result<std::shared_ptr<Json>> parseDocument(std::string_view text) {
  std::shared_ptr<Json> root(new Json(), [](Json* j) {
    release(*j);
    delete j;
  });
  DocBuilder b(*root);
  if (auto st = runParser(text, b); !st)
    return std::unexpected(st.error());
  return root;
}

Node Node::fromJson(const Json& v) {
  Node n;
  switch (v.type()) {
    case Json::value_t::boolean:
      n.type = Type::boolean;
      n.boolean = v.get<bool>();
      break;
    case Json::value_t::number_integer:
      n.type = Type::integer;
      n.integer = v.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n.type = Type::integer;
        n.integer = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        n.type = Type::unsignedInt;
        n.unsignedInt = v.get<uint64_t>();
      }
      break;
    case Json::value_t::number_float:
      n.type = Type::number;
      n.number = v.get<double>();
      n.text = v.dump();
      break;
    case Json::value_t::string:
      n.type = Type::string;
      n.text = v.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      n.type = Type::array;
      n.items.reserve(v.size());
      for (const auto& e : v)
        n.items.push_back(fromJson(e));
      break;
    case Json::value_t::object:
      n.type = Type::object;
      n.members.reserve(v.size());
      for (const auto& [k, e] : v.items())
        n.members.emplace_back(k, fromJson(e));
      break;
    default:
      break;  // null, discarded, binary
  }
  return n;
}

namespace detail {

Error typeError(const Json& n, std::string_view path, const char* want) {
  std::string got;
  switch (n.type()) {
    case Json::value_t::boolean:
      got = "boolean";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      got = "integer";
      break;
    case Json::value_t::number_float:
      got = "number " + n.dump();
      break;
    case Json::value_t::string:
      got = "string";
      break;
    case Json::value_t::array:
      got = "array";
      break;
    case Json::value_t::object:
      got = "object";
      break;
    default:
      got = "null";
  }
  return Error{ErrorKind::badInput, strf("cannot read %s into %s (want %s)", got.c_str(),
                                         path.empty() ? "value" : quote(path).c_str(), want)};
}

void collapseDuplicates(Json& v) {
  if (v.is_array()) {
    for (auto& e : v)
      collapseDuplicates(e);
    return;
  }
  if (!v.is_object())
    return;
  auto& members = *v.get_ptr<Json::object_t*>();
  if (hasDuplicateKeys(members)) {
    // As Node::toJson: the first place, the later value.
    Json o = Json::object();
    for (auto& [k, e] : members)
      o[k] = std::move(e);
    v = std::move(o);
  }
  for (auto& [k, e] : *v.get_ptr<Json::object_t*>())
    collapseDuplicates(e);
}

Error typeError(const Node& n, std::string_view path, const char* want) {
  std::string got = n.typeName();
  if (n.type == Node::Type::number)
    got = "number " + n.text;
  return Error{ErrorKind::badInput, strf("cannot read %s into %s (want %s)", got.c_str(),
                                         path.empty() ? "value" : quote(path).c_str(), want)};
}

std::string joinPath(std::string_view path, std::string_view name) {
  if (path.empty())
    return std::string(name);
  std::string s(path);
  s += '.';
  s += name;
  return s;
}

std::string indexPath(std::string_view path, size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return equalFold(a, b);
}

Json encodeDouble(double v) {
  // Whole numbers print without a fraction ("3", not "3.0").
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return Json(static_cast<int64_t>(v));
  }
  if (!std::isfinite(v))
    return Json(nullptr);
  return Json(v);
}

}  // namespace detail

namespace detail {

CompactWriter::CompactWriter(std::string& out)
    : out_(out),
      ser_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace) {}

void CompactWriter::value(const Json& j) {
  ser_.dump(j, false, false, 0);
}

void CompactWriter::string(std::string_view s) {
  // A long text is escaped piece by piece, never copied whole. A piece ends
  // where no UTF-8 character is split (before a byte that is no continuation
  // byte, or after more of them than one character has), so the escaping,
  // replacement of invalid bytes included, is that of the whole text.
  constexpr size_t kPiece = 64 << 10;
  auto& scratch = scratch_.get_ref<std::string&>();
  if (s.size() <= kPiece) {
    scratch.assign(s);
    ser_.dump(scratch_, false, false, 0);
    return;
  }
  std::string piece;
  nlohmann::detail::serializer<Json> pieces(nlohmann::detail::output_adapter<char>(piece), ' ',
                                            Json::error_handler_t::replace);
  out_ += '"';
  while (!s.empty()) {
    size_t cut = std::min(kPiece, s.size());
    while (cut < s.size() && !characterStarts(s, cut))
      cut--;
    scratch.assign(s.substr(0, cut));
    piece.clear();
    pieces.dump(scratch_, false, false, 0);
    out_.append(piece, 1, piece.size() - 2);  // without its quotes
    s.remove_prefix(cut);
  }
  out_ += '"';
  scratch.clear();
  scratch.shrink_to_fit();
}

}  // namespace detail

std::string dumpIndented(const Json& j, int indent) {
  return escapeHtmlChars(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string dumpCompact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace stash::json
