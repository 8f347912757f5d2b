/*
 * Joins byte buffers, reusing the source's storage when the target is empty, and splits text at
 * character boundaries.
 */
#include "kelp/common/text_util.h"

#include "kelp/common/debug.h"

namespace kelp {

void append_bytes(std::vector<uint8_t>& target, std::vector<uint8_t>&& source) {
  if (target.empty()) {
    target = std::move(source);
    return;
  }
  target.insert(target.end(), source.begin(), source.end());
  std::vector<uint8_t>().swap(source);
}

std::string take_prefix(std::string& text, size_t n) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character: cutting a two-byte character at n = 1
  // stops here.
  if (n > text.size() || (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)) {
    fatal("assertion failed: self.is_char_boundary(n)");
  }
  std::string head = text.substr(0, n);
  text.erase(0, n);
  return head;
}

}  // namespace kelp
