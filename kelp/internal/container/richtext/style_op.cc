/*
 * Compares, hashes and prints style operations; equality and hash read the same six fields, so
 * shared operations can be keyed by content.
 */
#include "kelp/internal/container/richtext/style_op.h"

namespace kelp {

std::string TextStyleInfoFlag::debug_string() const {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  // to_string widens the byte to int, so 0x84 prints as 132, not as a character.
  return "TextStyleInfo { data: " + std::to_string(data) + ", expand_before: " + b(expand_before()) +
         ", expand_after: " + b(expand_after()) + " }";
}

bool StyleOp::operator==(const StyleOp& o) const {
  return lamport == o.lamport && peer == o.peer && cnt == o.cnt && key == o.key && value == o.value && info == o.info;
}

std::string StyleOp::debug_string() const {
  return "StyleOp { lamport: " + std::to_string(lamport) + ", peer: " + std::to_string(peer) +
         ", cnt: " + std::to_string(cnt) + ", key: " + key.debug_string() + ", value: " + value.debug_string() +
         ", info: " + info.debug_string() + " }";
}

// A field added here must also be compared by operator==, or equal operations could hash
// differently.
void hash_style_op(const StyleOp& op, Hasher& h) {
  h.write_u32(op.lamport);
  h.write_u64(op.peer);
  h.write_i32(op.cnt);
  op.key.hash(h);
  op.value.hash(h);
  h.write_u8(op.info.data);
}

}  // namespace kelp
