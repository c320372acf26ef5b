#pragma once
// Errors as values. Every fallible operation returns std::expected<T, Error>;
// nothing of ours throws across a module boundary.

#include <expected>
#include <string>
#include <string_view>

namespace stash {

// What a caller may branch on. Wrapping keeps the kind, so "is this permanent"
// holds through any chain of context.
enum class ErrorKind { other, canceled, permanent, notFound, badInput, network, timeout };

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;  // "context: cause"
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}
inline std::unexpected<Error> fail(std::string message) {
  return fail(ErrorKind::other, std::move(message));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected(std::move(err));
}

// "context: " + message, kind kept.
Error wrap(Error err, std::string_view context);

// The error of a cancelled operation ("context canceled").
Error canceledError();

inline bool isCanceled(const Error& e) {
  return e.kind == ErrorKind::canceled;
}
inline bool isPermanent(const Error& e) {
  return e.kind == ErrorKind::permanent;
}

// Marks an error that retrying the same source cannot cure; the message is kept.
inline Error permanentError(Error e) {
  if (e.kind != ErrorKind::canceled)
    e.kind = ErrorKind::permanent;
  return e;
}

// Message of a failed system call: "<what>: <strerror(errnum)>".
Error sysError(std::string_view what, int errnum);

}  // namespace stash
