/*
 * Forwards to the KelpError factories, moving the message instead of copying it.
 */
#include "kelp/kv_store/errors.h"

namespace kelp {

KelpError kv_decode_error(std::string msg) { return KelpError::DecodeError(std::move(msg)); }

KelpError kv_checksum_mismatch() { return KelpError::DecodeChecksumMismatchError(); }

}  // namespace kelp
