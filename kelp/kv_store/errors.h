// The two error kinds that damaged table images produce.
#ifndef KELP_KV_STORE_ERRORS_H_
#define KELP_KV_STORE_ERRORS_H_

#include <string>

#include "kelp/common/error.h"

namespace kelp {

// KelpError::DecodeError carrying `msg`.
KelpError kv_decode_error(std::string msg);
// KelpError::DecodeChecksumMismatchError.
KelpError kv_checksum_mismatch();

}  // namespace kelp

#endif  // KELP_KV_STORE_ERRORS_H_
