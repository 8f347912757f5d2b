// The engine's errors as application errors: the display text of the
// engine error becomes the one message of the chain, under which the store
// puts its own context lines.
#ifndef KO_DB_ENGINE_ERROR_H_
#define KO_DB_ENGINE_ERROR_H_

#include "kelp/api/kelp.h"
#include "src/error.h"

namespace ko {

AppError engine_error(const kelp::KelpError& error);
AppError engine_error(const kelp::KelpEncodeError& error);

}  // namespace ko

#endif  // KO_DB_ENGINE_ERROR_H_
