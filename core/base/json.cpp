#include "core/base/json.h"

#include <cstdio>

#include "core/base/strf.h"

namespace stash::json {

namespace {

// Builds Nodes from nlohmann's SAX events, so every member is seen in
// document order (its DOM would collapse duplicates to their first place).
class NodeBuilder {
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
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    Node n;
    n.type = Node::Type::object;
    return open(std::move(n));
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Node n;
    n.type = Node::Type::array;
    return open(std::move(n));
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the reason.
    if (auto p = error_.find("] "); p != std::string::npos) error_ = error_.substr(p + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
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
  bool put(Node&& n) {
    place(std::move(n));
    return true;
  }
  bool open(Node&& n) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = strf("nesting deeper than %d levels", kMaxDepth);
      return false;
    }
    stack_.push_back(place(std::move(n)));
    return true;
  }

  Node& root_;
  std::vector<Node*> stack_;  // pointers stay valid: only the top container grows
  std::string key_;
  std::string error_;
};

std::string escapeHtmlChars(std::string s) {
  // "<", ">" and "&" only occur inside strings in serialised JSON, so a plain
  // text pass is exact.
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<Node> parse(std::string_view text) {
  Node root;
  NodeBuilder b(root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return fail(ErrorKind::badInput, e.what());
  }
  if (!ok) {
    return fail(ErrorKind::badInput, b.error().empty() ? "invalid JSON" : b.error());
  }
  return root;
}

const Node* Node::get(std::string_view name) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members) {
    if (!v.isNull() && detail::asciiEqualFold(k, name)) found = &v;
  }
  return found;
}

std::string Node::getString(std::string_view name, std::string fallback) const {
  const Node* n = get(name);
  return n && n->isString() ? n->text : fallback;
}

Json Node::toJson() const {
  switch (type) {
    case Type::null: return Json(nullptr);
    case Type::boolean: return Json(boolean);
    case Type::integer: return Json(integer);
    case Type::unsignedInt: return Json(unsignedInt);
    case Type::number: return Json(number);
    case Type::string: return Json(text);
    case Type::array: {
      Json a = Json::array();
      for (const auto& i : items) a.push_back(i.toJson());
      return a;
    }
    case Type::object: {
      Json o = Json::object();
      for (const auto& [k, v] : members) o[k] = v.toJson();
      return o;
    }
  }
  return Json(nullptr);
}

const char* Node::typeName() const {
  switch (type) {
    case Type::null: return "null";
    case Type::boolean: return "boolean";
    case Type::integer:
    case Type::unsignedInt: return "integer";
    case Type::number: return "number";
    case Type::string: return "string";
    case Type::array: return "array";
    case Type::object: return "object";
  }
  return "value";
}

namespace detail {

Error typeError(const Node& n, std::string_view path, const char* want) {
  std::string got = n.typeName();
  if (n.type == Node::Type::number) got = "number " + n.text;
  return Error{ErrorKind::badInput,
               strf("cannot read %s into %s (want %s)", got.c_str(),
                    path.empty() ? "value" : quote(path).c_str(), want)};
}

std::string joinPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string s(path);
  s += '.';
  s += name;
  return s;
}

std::string indexPath(std::string_view path, size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}

bool asciiEqualFold(std::string_view a, std::string_view b) { return equalFold(a, b); }

Json encodeDouble(double v) {
  // Whole numbers print without a fraction ("3", not "3.0").
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return Json(static_cast<int64_t>(v));
  }
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(v);
}

}  // namespace detail

std::string dumpIndented(const Json& j, int indent) {
  return escapeHtmlChars(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string dumpCompact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace stash::json
