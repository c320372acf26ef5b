/*
 * Builds and extends Error values, putting context before the cause and keeping a kind to branch
 * on.
 */
#include "core/base/error.h"

#include <cstring>

namespace stash {

Error wrap(Error err, std::string_view context) {
  err.message.insert(0, ": ");
  err.message.insert(0, context);
  return err;
}

Error canceledError() {
  return Error{ErrorKind::canceled, "context canceled"};
}

Error sysError(std::string_view what, int errnum) {
  std::string m(what);
  m += ": ";
  m += std::strerror(errnum);
  // Only ENOENT gets a kind of its own.
  return Error{errnum == ENOENT ? ErrorKind::notFound : ErrorKind::other, std::move(m)};
}

}  // namespace stash
