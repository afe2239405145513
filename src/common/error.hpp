// common/error.hpp: the one error vocabulary of the service.
//
// Operations return Result<T> (a value or an Error) and Status (nothing or an
// Error); nothing is thrown across modules. An Error's message is the text a
// caller logs or wraps: a lower-case phrase naming the failed step, then the
// cause ("error fetching bot: bot not found"). The code says what the caller
// can do next.
//
//   Result<Bot> bot = db::GetBotByID("7");
//   if (!bot) return std::unexpected(std::move(bot.error()));
#pragma once

#include <expected>

#include "common/expected_compat.hpp"
#include <string>
#include <utility>

namespace common {

enum class Code {
  invalid_argument,   // the input is wrong; retrying will not help
  not_found,          // the thing asked for does not exist
  unavailable,        // a peer could not be reached or failed; a retry may help
  deadline_exceeded,  // a time limit ran out
  internal,           // anything else
};

struct Error {
  Code code = Code::internal;
  std::string message;
  // The HTTP status a peer answered with, when the error is its answer (the
  // status, not the text, decides whether a retry may help); 0 otherwise.
  long http_status = 0;
  // The database server's error number (1213 deadlock, 1062 duplicate key,
  // ...), when the error is its answer; 0 otherwise.
  unsigned int db_errno = 0;

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Named factories so call sites read as what happened.
inline std::unexpected<Error> Fail(std::string message, Code code = Code::internal) {
  return std::unexpected(Error{code, std::move(message)});
}
inline std::unexpected<Error> NotFound(std::string message) {
  return Fail(std::move(message), Code::not_found);
}
inline std::unexpected<Error> Unavailable(std::string message) {
  return Fail(std::move(message), Code::unavailable);
}
inline std::unexpected<Error> InvalidArgument(std::string message) {
  return Fail(std::move(message), Code::invalid_argument);
}

// Wraps an error with a step phrase, keeping its code, status and number: "error
// fetching bot: <cause>".
inline std::unexpected<Error> Wrap(std::string_view step, const Error& cause) {
  return std::unexpected(
      Error{cause.code, std::string(step) + ": " + cause.message, cause.http_status, cause.db_errno});
}

inline Status Ok() { return {}; }

}  // namespace common
