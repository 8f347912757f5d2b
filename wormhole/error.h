// Error: why a wormhole operation failed, as a kind the caller can branch on
// and a message for people. Messages never hold the code or any key.
#ifndef WORMHOLE_ERROR_H_
#define WORMHOLE_ERROR_H_

#include <string>
#include <utility>

#include "kelp/base/result.h"

namespace wormhole {

enum class ErrorKind {
  kInvalidCode,       // the code text breaks the code rules; nothing was sent
  kRuntime,           // the worker threads could not be started
  kConnection,        // the server could not be reached, or the connection broke
  kTimeout,           // the server or the peer did not answer in time
  kServer,            // the server refused: an error in its welcome or an "error" reply
  kUnknownNameplate,  // joining a nameplate the server does not list
  kProtocol,          // the server or the peer sent something the protocol forbids
  kWrongCode,         // the key exchange found that the two sides typed different codes
  kParse,             // a message arrived whole but is not the JSON the caller asked for
  kClosed,            // the wormhole was already closed
};

struct Error {
  ErrorKind kind;
  std::string message;
};

template <typename T>
using Result = kelp::Result<T, Error>;

inline Error make_error(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message)};
}

}  // namespace wormhole

#endif  // WORMHOLE_ERROR_H_
