/*
 * Turns the argument list into an Options in one left-to-right pass, then checks what only the
 * whole line can tell: that a model was named and the host is not empty. Each turn of the loop
 * takes one flag, and small lambdas fetch its value, moving the shared index on when that value is
 * a separate argument. The first failure ends the parse, and a repeated flag overwrites its
 * earlier value.
 */
#include "tools/standin_options.h"

#include <optional>

#include "core/base/strf.h"

namespace stash::standin {

namespace {

// A lone "-" is no flag, while "-1" is one, so an unknown flag does not swallow a negative number
// after it.
bool isFlag(std::string_view a) {
  return a.size() > 1 && a[0] == '-';
}

Result<long long> number(std::string_view flag, const std::string& v, long long min,
                         long long max) {
  long long n = 0;
  if (!parseInt(v, n) || n < min || n > max) {
    return fail(ErrorKind::badInput,
                strf("%.*s: want a whole number from %lld to %lld, got %s",
                     static_cast<int>(flag.size()), flag.data(), min, max, quote(v).c_str()));
  }
  return n;
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); i++) {
    std::string flag = args[i];
    std::optional<std::string> inlineValue;
    // Only "--" flags split, and at the first '=': "--alias=a=b" gives "a=b", while "-m=x" stays
    // whole and ends up in ignored.
    if (auto eq = flag.find('='); startsWith(flag, "--") && eq != std::string::npos) {
      inlineValue = flag.substr(eq + 1);
      flag.resize(eq);
    }
    if (!isFlag(flag))
      return fail(ErrorKind::badInput, strf("unexpected argument %s", quote(flag).c_str()));

    // An inline value counts even when empty. Otherwise the next argument is taken as it stands,
    // without asking isFlag, and i moves past it.
    auto value = [&]() -> Result<std::string> {
      if (inlineValue)
        return *inlineValue;
      if (i + 1 >= args.size())
        return fail(ErrorKind::badInput, flag + ": missing value");
      return args[++i];
    };
    auto text = [&](std::string& out) -> Status {
      auto v = value();
      if (!v)
        return std::unexpected(v.error());
      out = *v;
      return {};
    };
    auto integer = [&](long long& out, long long min, long long max) -> Status {
      auto v = value();
      if (!v)
        return std::unexpected(v.error());
      auto n = number(flag, *v, min, max);
      if (!n)
        return std::unexpected(n.error());
      out = *n;
      return {};
    };
    auto toggle = [&](bool& out) -> Status {
      if (inlineValue)
        return fail(ErrorKind::badInput, flag + ": takes no value");
      out = true;
      return {};
    };

    Status st;
    // integer() writes a long long but o.port is an int; the 65535 bound makes the narrowing
    // lossless.
    long long port = o.port;
    if (flag == "-m" || flag == "--model") {
      st = text(o.model);
    } else if (flag == "--host") {
      st = text(o.host);
    } else if (flag == "--port") {
      st = integer(port, 0, 65535);
      o.port = static_cast<int>(port);
    } else if (flag == "-c" || flag == "--ctx-size") {
      st = integer(o.ctxSize, 0, 1LL << 40);
    } else if (flag == "-a" || flag == "--alias") {
      st = text(o.alias);
    } else if (flag == "-dev" || flag == "--device") {
      st = text(o.device);
    } else if (flag == "--jinja") {
      st = toggle(o.jinja);
    } else if (flag == "--standin-load-ms") {
      st = integer(o.loadMs, 0, 86400000);
    } else if (flag == "--standin-token-ms") {
      st = integer(o.tokenMs, 0, 60000);
    } else if (flag == "--standin-fail-unless-cpu") {
      st = toggle(o.failUnlessCpu);
    } else {
      // Taken from args[i], since flag has lost any "=value" by now.
      std::string note = args[i];
      if (!inlineValue && i + 1 < args.size() && !isFlag(args[i + 1]))
        note += " " + args[++i];
      o.ignored.push_back(note);
    }
    if (!st)
      return std::unexpected(st.error());
  }
  if (o.model.empty())
    return fail(ErrorKind::badInput, "no model file given (-m FILE)");
  if (o.host.empty())
    return fail(ErrorKind::badInput, "--host: empty");
  return o;
}

}  // namespace stash::standin
