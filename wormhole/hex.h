// Lowercase hexadecimal text for byte strings: the mailbox server carries
// every message body, and SPAKE2 messages inside them, as hex.
#ifndef WORMHOLE_HEX_H_
#define WORMHOLE_HEX_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wormhole {

using Bytes = std::vector<uint8_t>;

// Appends the hex form of `bytes` (two lowercase digits per byte) to `out`.
void append_hex(std::span<const uint8_t> bytes, std::string& out);
std::string to_hex(std::span<const uint8_t> bytes);

// Decodes hex text (either case); nothing for an odd length or a non-digit.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace wormhole

#endif  // WORMHOLE_HEX_H_
